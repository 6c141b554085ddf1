/*
 * Turns a text into a matrix of dark and light modules with libqrencode and paints that matrix at
 * whole-pixel positions. The layout is worked out apart from the painting, from the module count
 * and the square's size alone. The image function joins the steps for callers without a painter;
 * others keep the matrix and paint it as often as they need.
 */
#include "manage/qr_code.h"

#include <QPainter>
#include <qrencode.h>

#include <memory>

namespace norv::manage {

std::optional<QrMatrix> encodeQr(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    const QByteArray bytes = value.toUtf8();
    // The string call stops at the first NUL, so a text that holds one goes through the call that
    // takes a length. Version 0 lets the library choose the size, and QRcode_free releases the
    // code on every return.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        bytes.contains('\0')
            ? QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                QR_ECLEVEL_M)
            : QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
        QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QrMatrix matrix;
    matrix.version = code->version;
    matrix.width = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    // The library packs several flags into each byte; the lowest bit alone says whether the module
    // is dark.
    for (std::size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QrLayout qrLayout(int modules, int pixels) {
    if (modules <= 0 || pixels <= 0) return {};
    QrLayout layout;
    // With 23 modules in 100 pixels a module gets 4, 8 pixels are left over, and the margin is 4 +
    // 4 = 8. A square smaller than the module count still gets 1 pixel per module, and the
    // leftover is held at 0.
    layout.moduleSize = std::max(1, pixels / modules);
    layout.margin = std::max(0, (pixels - layout.moduleSize * modules) / 2) + layout.moduleSize * kQrQuietZone;
    return layout;
}

void paintQr(QPainter& painter, const QrMatrix& matrix, int pixels) {
    // The quiet zone lies on both sides, so it is counted twice here.
    const QrLayout layout = qrLayout(matrix.width + 2 * kQrQuietZone, pixels);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRect(0, 0, pixels, pixels), kQrLight);
    for (int y = 0; y < matrix.width; ++y)
        for (int x = 0; x < matrix.width; ++x)
            if (matrix.at(x, y))
                painter.fillRect(QRect(layout.margin + x * layout.moduleSize, layout.margin + y * layout.moduleSize,
                                       layout.moduleSize, layout.moduleSize),
                                 kQrDark);
}

QImage qrImage(const QString& value, int pixels) {
    const auto matrix = encodeQr(value);
    if (!matrix || pixels <= 0) return {};
    QImage image(pixels, pixels, QImage::Format_RGB32);
    image.fill(kQrLight);
    QPainter painter(&image);
    paintQr(painter, *matrix, pixels);
    return image;
}

} // namespace norv::manage
