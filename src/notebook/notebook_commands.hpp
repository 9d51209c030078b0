#pragma once
// The notebook's web-view commands: sessions, questions and the usable engines.

namespace notebook {

void register_notebook_commands();

}  // namespace notebook
