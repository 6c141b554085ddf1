// QR codes of short URLs: the layout keeps whole pixels per module with the leftover in the margin, the
// image decodes back to the text with a real decoder, and a text too long for any symbol is refused.
#include "manage/qr_code.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv::manage;

TEST(QrCode, LayoutUsesWholePixelsAndPutsTheRestInTheMargin) {
    struct Case {
        int modules, pixels, moduleSize, margin;
    };
    // modules include the one-module quiet zone on each side (a version 2 symbol is 25 + 2).
    for (const Case& c : {Case{27, 304, 11, 11 + 3}, Case{27, 27, 1, 1}, Case{27, 152, 5, 5 + 8}, Case{23, 336, 14, 14 + 7},
                          Case{27, 10, 1, 1}}) {
        const QrLayout layout = qrLayout(c.modules, c.pixels);
        EXPECT_EQ(layout.moduleSize, c.moduleSize) << c.modules << " in " << c.pixels;
        EXPECT_EQ(layout.margin, c.margin) << c.modules << " in " << c.pixels;
    }
}

TEST(QrCode, TheImageDecodesToExactlyTheTextAndTooLongATextIsRefused) {
    const QString url = QStringLiteral("http://127.0.0.1:8787/e2e-demo");
    const auto matrix = encodeQr(url);
    ASSERT_TRUE(matrix);
    EXPECT_LE(matrix->version, 3); // 31 bytes at level M need no more than version 3
    EXPECT_EQ(matrix->width, 17 + 4 * matrix->version);

    const QImage image = qrImage(url, 304); // 152 px shown at twice the density
    ASSERT_EQ(image.size(), QSize(304, 304));
    const QrLayout layout = qrLayout(matrix->width + 2, 304);
    // Corner finder pattern: dark at the first module, light in the quiet zone before it.
    EXPECT_EQ(image.pixelColor(layout.margin, layout.margin), kQrDark);
    EXPECT_EQ(image.pixelColor(layout.margin - 1, layout.margin - 1), kQrLight);

    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) GTEST_SKIP() << "zbarimg is not installed";
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("qr.png"));
    QImage framed(344, 344, QImage::Format_RGB32);
    framed.fill(Qt::white);
    for (int y = 0; y < 304; ++y)
        for (int x = 0; x < 304; ++x)
            framed.setPixel(x + 20, y + 20, image.pixel(x, y));
    ASSERT_TRUE(framed.save(png));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), url);

    EXPECT_FALSE(encodeQr(QString()));
    EXPECT_TRUE(qrImage(QString(), 100).isNull());
    EXPECT_FALSE(encodeQr(QString(3000, QLatin1Char('a')))); // beyond the largest symbol at level M
}
