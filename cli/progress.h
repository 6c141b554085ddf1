#pragma once
// A one-line progress bar for publications, drawn on standard error when it is a terminal.
#include "core/share_client.h"

#include <QElapsedTimer>
#include <cstdio>

namespace norv::cli {

class ProgressBar {
public:
    // Draws nothing unless `enabled` (the caller checks that the stream is a terminal).
    ProgressBar(std::FILE* stream, bool enabled);
    ~ProgressBar();

    void update(const core::PublishProgress& progress);
    // Ends the bar's line, so that what follows starts on a fresh one.
    void finish();

    // The bar's text for a state, without the carriage return; `width` is the bar's inner width.
    static QString render(const core::PublishProgress& progress, int width = 30);

private:
    std::FILE* m_stream;
    bool m_enabled;
    bool m_drawn = false;
    QElapsedTimer m_sinceDraw;
};

// "1.5 MiB", "512 B": binary units with one decimal.
QString byteText(std::int64_t bytes);

} // namespace norv::cli
