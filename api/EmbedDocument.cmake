# Writes the OpenAPI document into a C++ source as one string: cmake -DINPUT=… -DOUTPUT=… -P this.
file(READ "${INPUT}" document)
string(FIND "${document}" ")openapi_document\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Made from docs/openapi.json at build time; edit that file.\n#include \"api/KeyApi.h\"\n\nconst char* const kOpenApiDocument = R\"openapi_document(${document})openapi_document\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
