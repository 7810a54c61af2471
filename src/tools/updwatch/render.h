// How the viewer shows what it follows: plain lines, a progress bar redrawn
// in place on a terminal, or one JSON object per change for scripts.
#pragma once

#include <cstdio>
#include <memory>

#include "follow.h"
#include "record.h"

namespace updwatch {

class Renderer {
public:
    virtual ~Renderer() = default;
    /// Shows one change.
    virtual void Show(const Event &event) = 0;
    /// Shows the outcome of the ended run whose final record is `last`.
    virtual void End(const Record &last) = 0;
};

enum class Style { kPlain, kTerminal, kJson };

/// A renderer writing to `out` in the given style.
std::unique_ptr<Renderer> MakeRenderer(Style style, FILE *out);

}  // namespace updwatch
