#pragma once
// QR codes of short URLs: error correction M, the smallest version that holds the text, a quiet zone of
// one module. Drawn with a whole number of pixels per module; what is left over widens the margin, so
// no module is blurred or wider than its neighbour.
#include <QColor>
#include <QImage>
#include <QString>
#include <optional>
#include <vector>

namespace norv::manage {

inline constexpr int kQrQuietZone = 1;
inline const QColor kQrDark = QColor(0x10, 0x18, 0x28);
inline const QColor kQrLight = QColor(0xff, 0xff, 0xff);

struct QrMatrix {
    int version = 0;
    int width = 0;              // modules per side, without the quiet zone
    std::vector<bool> dark;     // row by row
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// Nothing for an empty text or one the encoder cannot hold.
std::optional<QrMatrix> encodeQr(const QString& value);

struct QrLayout {
    int moduleSize = 0; // pixels per module
    int margin = 0;     // pixels before the first module (quiet zone plus the leftover)
};
// The layout of a matrix of `modules` modules (quiet zone included) in a square of `pixels` pixels.
QrLayout qrLayout(int modules, int pixels);

// The code as an opaque square image of `pixels` pixels; a null image when it cannot be encoded.
QImage qrImage(const QString& value, int pixels);
// Draws the matrix into a square of `pixels` device pixels at the painter's origin.
void paintQr(class QPainter& painter, const QrMatrix& matrix, int pixels);

} // namespace norv::manage
