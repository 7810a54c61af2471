// How the viewer shows what it follows: plain lines, a progress bar redrawn
// in place on a terminal, or one JSON object per change for scripts.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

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
    /// The terminal is now `columns` wide (0: unknown): the bar is drawn again to fit.
    virtual void Resize(int /*columns*/) {}
};

enum class Style { kPlain, kTerminal, kJson };

/// A renderer writing to `out` in the given style; `columns` is the terminal's width (0: unknown).
std::unique_ptr<Renderer> MakeRenderer(Style style, FILE *out, int columns = 0);

/// The bar line for `record` on a terminal `columns` wide (0: unknown, taken as 80): the phase,
/// a bar as wide as fits and the percentage, or only what fits of the phase and percentage on
/// a narrow one. It stays out of the last column, where a terminal would wrap.
std::string BarLine(const Record &record, int columns);

/// The outcome line of an ended run.
std::string Outcome(const Record &last);

}  // namespace updwatch
