#pragma once
// The look of both programs' windows: a black panel with white labels.

namespace zb::ui {

const char* zebrikStyleSheet();

}  // namespace zb::ui
