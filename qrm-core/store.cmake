# The `qrm` operator tool: info, rows, verify and digest of a table file.
add_executable(qrm ${CMAKE_CURRENT_SOURCE_DIR}/qrm_tool.cc)
target_link_libraries(qrm PRIVATE qrm_core)
