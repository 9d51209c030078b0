# Generated code for the Flight client (protobuf + gRPC from flight.proto, flatbuffers from
# arrow_ipc.fbs) and the libraries of the delivery, hook and provisioning modules. Included
# by sessionferry/CMakeLists.txt after sessionferry_core is defined.
find_program(SF_PROTOC protoc REQUIRED)
find_program(SF_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(SF_FLATC flatc REQUIRED)
pkg_check_modules(SF_GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)
pkg_check_modules(SF_FLATBUFFERS REQUIRED IMPORTED_TARGET flatbuffers)
pkg_check_modules(SF_PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(SF_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(sf_flight_src ${CMAKE_CURRENT_SOURCE_DIR}/src/flight)
set(sf_flight_gen ${CMAKE_CURRENT_BINARY_DIR}/flight_gen)
file(MAKE_DIRECTORY ${sf_flight_gen})

set(sf_flight_generated
  ${sf_flight_gen}/flight.pb.cc ${sf_flight_gen}/flight.pb.h
  ${sf_flight_gen}/flight.grpc.pb.cc ${sf_flight_gen}/flight.grpc.pb.h)
add_custom_command(
  OUTPUT ${sf_flight_generated}
  COMMAND ${SF_PROTOC} --proto_path=${sf_flight_src} --cpp_out=${sf_flight_gen}
          --grpc_out=${sf_flight_gen} --plugin=protoc-gen-grpc=${SF_GRPC_CPP_PLUGIN}
          ${sf_flight_src}/flight.proto
  DEPENDS ${sf_flight_src}/flight.proto
  COMMENT "Generating the Flight protocol code")

add_custom_command(
  OUTPUT ${sf_flight_gen}/arrow_ipc_generated.h
  COMMAND ${SF_FLATC} --cpp --scoped-enums -o ${sf_flight_gen} ${sf_flight_src}/arrow_ipc.fbs
  DEPENDS ${sf_flight_src}/arrow_ipc.fbs
  COMMENT "Generating the Arrow IPC flatbuffers code")

set_source_files_properties(${sf_flight_gen}/flight.pb.cc ${sf_flight_gen}/flight.grpc.pb.cc
  PROPERTIES COMPILE_OPTIONS "-w")
target_sources(sessionferry_core PRIVATE ${sf_flight_generated} ${sf_flight_gen}/arrow_ipc_generated.h)
# Sources include the generated headers as "flight_gen/<name>".
target_include_directories(sessionferry_core PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(sessionferry_core PUBLIC
  PkgConfig::SF_GRPCPP PkgConfig::SF_FLATBUFFERS PkgConfig::SF_PQ PkgConfig::SF_HTTPLIB)
