// The desktop entry the package ships: it declares the app's scheme and offers the app for every
// document type the service publishes as it is, plus any other file (which is packed into an archive).
#include "core/mime.h"
#include "host/identity.h"
#include "tests/host/host_support.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

QString entryValue(const QByteArray& entry, const QByteArray& key) {
    bool inMainGroup = false;
    for (const QByteArray& line : entry.split('\n')) {
        if (line.startsWith('[')) inMainGroup = line == "[Desktop Entry]";
        if (inMainGroup && line.startsWith(key + '=')) return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

TEST(ShippedDesktopEntry, DeclaresTheSchemeAndTheAcceptedFileTypes) {
    const QByteArray entry = norv::test::readFile(QStringLiteral(NORV_BUILT_DESKTOP_ENTRY));
    const QStringList types = entryValue(entry, "MimeType").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    ASSERT_FALSE(types.isEmpty());
    EXPECT_EQ(types.first(), QStringLiteral("x-scheme-handler/") + norv::host::urlScheme());
    EXPECT_EQ(types.last(), QStringLiteral("application/octet-stream"));

    const QStringList documents = types.mid(1, types.size() - 2);
    EXPECT_EQ(QSet<QString>(documents.begin(), documents.end()),
              QSet<QString>(norv::core::docMimeAllowList().begin(), norv::core::docMimeAllowList().end()));
    EXPECT_EQ(documents.size(), norv::core::docMimeAllowList().size()) << "a type listed twice";
}

TEST(ShippedDesktopEntry, StartsTheInstalledProgramWithLinksAndFiles) {
    const QByteArray entry = norv::test::readFile(QStringLiteral(NORV_BUILT_DESKTOP_ENTRY));
    // %U: several files at once, and norvshare:// links, reach the program as arguments.
    EXPECT_EQ(entryValue(entry, "Exec"), QStringLiteral("norv-share %U"));
    EXPECT_EQ(entryValue(entry, "Icon"), norv::host::appId());
    // Shown in menus, unlike the entry an unpacked build writes for itself.
    EXPECT_TRUE(entryValue(entry, "NoDisplay").isEmpty());
    EXPECT_FALSE(entry.contains("X-Norv-Share-Run-Time-Registration"));
    // The quick action opens the compose page through the app's own deep link.
    EXPECT_TRUE(entry.contains("\nExec=norv-share " + norv::host::urlScheme().toUtf8() + "://compose\n"));
}

} // namespace
