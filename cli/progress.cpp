/*
 * Draws a publication's progress as one terminal line that is rewritten in place. update limits
 * how often it redraws, render builds the text, and finish ends the line, at the latest from the
 * destructor.
 */
#include "cli/progress.h"

#include "app/i18n.h"

#include <algorithm>

namespace norv::cli {

namespace {
constexpr int kRedrawMs = 100;
}

QString byteText(std::int64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    double value = static_cast<double>(bytes);
    int unit = -1;
    // 1536 bytes take one division and read "1.5 KiB". The loop stops at TiB, so larger sizes keep
    // growing in that unit.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

ProgressBar::ProgressBar(std::FILE* stream, bool enabled) : m_stream(stream), m_enabled(enabled) {}

ProgressBar::~ProgressBar() {
    finish();
}

QString ProgressBar::render(const core::PublishProgress& progress, int width) {
    // A total of zero gives an empty bar instead of a division by zero. With 1 of 4 bytes loaded
    // and a width of 30, 7 cells are filled and 25% is shown.
    const double fraction = progress.total > 0
                                ? std::clamp(static_cast<double>(progress.loaded) / progress.total, 0.0, 1.0)
                                : 0.0;
    const int filled = static_cast<int>(fraction * width);
    return QStringLiteral("%1 [%2%3] %4% %5 / %6")
        .arg(app::t(app::interfaceLanguage(), QStringLiteral("cli.progress.") + progress.phase), -9)
        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
        .arg(static_cast<int>(fraction * 100), 3)
        .arg(byteText(progress.loaded), byteText(progress.total));
}

void ProgressBar::update(const core::PublishProgress& progress) {
    // A link has nothing to upload: a bar would only flash.
    if (!m_enabled || progress.total <= 0) return;
    const bool last = progress.phase == QLatin1String("done");
    // The first draw and the "done" state get through; states between them are dropped within 100
    // ms of the last draw.
    if (m_drawn && !last && m_sinceDraw.isValid() && m_sinceDraw.elapsed() < kRedrawMs) return;
    m_sinceDraw.restart();
    // Clear to the end of the line: the previous state may have been longer.
    const QByteArray line = "\r" + render(progress).toUtf8() + "\x1b[K";
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_stream);
    std::fflush(m_stream);
    m_drawn = true;
}

void ProgressBar::finish() {
    if (!m_drawn) return;
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
    // Makes a second call do nothing, the destructor's included.
    m_drawn = false;
}

} // namespace norv::cli
