# Link needs of the INI reader, diagnostics, loggers and record printers.
target_link_libraries(znrt_talvo_common PRIVATE Threads::Threads)
