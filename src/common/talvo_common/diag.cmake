# Link needs of the INI reader, diagnostics, loggers and record printers.
target_link_libraries(znrt_talvo_common PRIVATE Threads::Threads)
# Their settings come from the environment as it was at start-up.
target_link_libraries(znrt_talvo_common PRIVATE znenv)
