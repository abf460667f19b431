# Link needs of the graph description types, description graph, shape
# derivation and the model-description archive (cereal, header-only).
find_package(cereal REQUIRED)
target_link_libraries(znrt_talvo_common PRIVATE cereal::cereal)
