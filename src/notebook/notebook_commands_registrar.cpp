// Until the shell lists every module's commands explicitly, the notebook's register here.
#include "src/notebook/notebook_commands.hpp"

namespace {

const struct NotebookCommandsRegistrar {
    NotebookCommandsRegistrar() { notebook::register_notebook_commands(); }
} registrar;

}  // namespace
