# The log and report files are opened through the platform's opener of a
# program's own files (never through a link at their names).
target_link_libraries(znrt_talvo_common PRIVATE znplatform)
