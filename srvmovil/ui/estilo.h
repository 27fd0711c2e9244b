#pragma once
// The look of the server's windows: a black panel with white labels.

namespace zb::ui {

const char* estiloZebrik();

}  // namespace zb::ui
