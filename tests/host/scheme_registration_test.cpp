// Scheme registration under a temporary home: the desktop entry and mimeapps.list as the desktop's own
// tools read them (xdg-mime, gio open, xdg-open), other entries kept, idempotent, and a program path
// with a space.
#include "host/identity.h"
#include "host/scheme_registration.h"
#include "tests/host/host_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using norv::host::SchemeRegistration;
using norv::test::readFile;
using norv::test::writeFile;

namespace {

constexpr int kWaitMs = 60'000;

// What a function writes to standard error.
QByteArray stderrOf(const std::function<void()>& action) {
    QTemporaryFile capture;
    EXPECT_TRUE(capture.open());
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    action();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return readFile(capture.fileName());
}

ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A temporary home in the user's own cache folder, not under the temporary folder or the build folder
// (which a clone under /tmp puts there): a program in a folder others can change is only ever started
// through the guarded launcher, and these tests look at programs started directly too.
QString privateHomeTemplate() {
    const QString parent = QDir::homePath() + QStringLiteral("/.cache/norv-share-host-tests");
    QDir().mkpath(parent);
    QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return parent + QStringLiteral("/home-XXXXXX");
}

class SchemeRegistrationHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                                 "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS"})
            scoped.set(name, std::nullopt);
        scoped.set("HOME", home.path());
    }
    // A program that records the arguments it is started with.
    QString recorder(const QString& folderName, const QString& fileName = QStringLiteral("norv-share")) {
        const QString path = home.filePath(folderName + QLatin1Char('/') + fileName);
        writeFile(path, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record()).toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QString record() const { return home.filePath(QStringLiteral("started-with.txt")); }
    // Runs a desktop tool with the temporary home; answers its standard output.
    QString run(const QString& program, const QStringList& args, const QProcessEnvironment& extra = {}) {
        QProcess process;
        QProcessEnvironment all = env;
        for (const QString& key : extra.keys())
            all.insert(key, extra.value(key));
        process.setProcessEnvironment(all);
        process.start(program, args);
        EXPECT_TRUE(process.waitForFinished(kWaitMs)) << program.toStdString();
        EXPECT_EQ(process.exitCode(), 0)
            << program.toStdString() << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    // The recorder's arguments once it has run (gio starts it without waiting for it).
    QString recorded() {
        QDeadlineTimer deadline(kWaitMs);
        while (!QFileInfo::exists(record()) && !deadline.hasExpired())
            QThread::msleep(20);
        QThread::msleep(50);
        return QString::fromUtf8(readFile(record())).trimmed();
    }
    SchemeRegistration registration(const QString& executable) const {
        return SchemeRegistration{norv::host::appId(), norv::host::urlScheme(), executable};
    }

    QString entryPath() const { return home.filePath(QStringLiteral(".local/share/applications/app.norv.share.desktop")); }

    QTemporaryDir home{privateHomeTemplate()};
    QProcessEnvironment env;
    norv::test::ScopedEnv scoped;
};

TEST_F(SchemeRegistrationHome, TheDesktopFindsTheAppAndOtherEntriesSurvive) {
    const QString mimeapps = home.filePath(QStringLiteral(".config/mimeapps.list"));
    const QByteArray before = "[Default Applications]\n"
                              "text/html=firefox.desktop\n"
                              "x-scheme-handler/norvshare=old-norv.desktop\n"
                              "\n"
                              "[Added Associations]\n"
                              "image/png=gimp.desktop;\n";
    writeFile(mimeapps, before);
    writeFile(home.filePath(QStringLiteral(".local/share/applications/firefox.desktop")),
              "[Desktop Entry]\nType=Application\nName=Web\nExec=true %u\n");
    const QString program = recorder(QStringLiteral("bin"));
    norv::host::registerUrlScheme(registration(program));

    EXPECT_EQ(readFile(mimeapps), QByteArray("[Default Applications]\n"
                                             "text/html=firefox.desktop\n"
                                             "x-scheme-handler/norvshare=app.norv.share.desktop\n"
                                             "\n"
                                             "[Added Associations]\n"
                                             "image/png=gimp.desktop;\n"));
    EXPECT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/norvshare")}),
              QStringLiteral("app.norv.share.desktop"));
    EXPECT_EQ(run(QStringLiteral("xdg-mime"),
                  {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/html")}),
              QStringLiteral("firefox.desktop"));

    const QString entry = QString::fromUtf8(
        readFile(home.filePath(QStringLiteral(".local/share/applications/app.norv.share.desktop"))));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=%1 %u\n").arg(program))) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nNoDisplay=true\n")));
    EXPECT_TRUE(
        entry.contains(QStringLiteral("\nMimeType=x-scheme-handler/norvshare;application/octet-stream;\n")));

    // xdg-open follows the registration once it believes a desktop is there.
    QProcessEnvironment display;
    display.insert(QStringLiteral("DISPLAY"), QStringLiteral(":87"));
    run(QStringLiteral("xdg-open"), {QStringLiteral("norvshare://share?text=hi")}, display);
    EXPECT_EQ(recorded(), QStringLiteral("norvshare://share?text=hi"));
}

TEST_F(SchemeRegistrationHome, RegisteringAgainWritesNothing) {
    const QString program = recorder(QStringLiteral("bin"));
    norv::host::registerUrlScheme(registration(program));
    const QString entry = home.filePath(QStringLiteral(".local/share/applications/app.norv.share.desktop"));
    const QString mimeapps = home.filePath(QStringLiteral(".config/mimeapps.list"));
    const QByteArray firstEntry = readFile(entry);
    const QByteArray firstList = readFile(mimeapps);
    EXPECT_EQ(firstList,
              QByteArray("[Default Applications]\nx-scheme-handler/norvshare=app.norv.share.desktop\n"));
    const ino_t entryInode = inodeOf(entry);
    const ino_t listInode = inodeOf(mimeapps);

    norv::host::registerUrlScheme(registration(program));
    EXPECT_EQ(readFile(entry), firstEntry);
    EXPECT_EQ(readFile(mimeapps), firstList);
    // Not even replaced by an identical copy.
    EXPECT_EQ(inodeOf(entry), entryInode);
    EXPECT_EQ(inodeOf(mimeapps), listInode);

    // A moved binary is registered anew.
    const QString moved = recorder(QStringLiteral("elsewhere"));
    norv::host::registerUrlScheme(registration(moved));
    EXPECT_TRUE(QString::fromUtf8(readFile(entry)).contains(QStringLiteral("Exec=%1 %u").arg(moved)));
}

TEST_F(SchemeRegistrationHome, AProgramPathWithASpaceAndXdgFolders) {
    // (xdg-mime itself cannot take XDG folders with spaces; the program path is what may have them.)
    scoped.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data-home")));
    scoped.set("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config-home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data-home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config-home")));
    const QString program = recorder(QStringLiteral("build dir/with $pace"), QStringLiteral("norv share"));
    norv::host::registerUrlScheme(registration(program));
    EXPECT_TRUE(
        QFileInfo::exists(home.filePath(QStringLiteral("data-home/applications/app.norv.share.desktop"))));
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("config-home/mimeapps.list"))));
    EXPECT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/norvshare")}),
              QStringLiteral("app.norv.share.desktop"));
    // GLib reads the Exec line the way desktop environments do; xdg-open takes its first word as the
    // program, so the entry starts a launcher whose path has no space.
    run(QStringLiteral("gio"), {QStringLiteral("open"), QStringLiteral("norvshare://auth#state=s1")});
    EXPECT_EQ(recorded(), QStringLiteral("norvshare://auth#state=s1"));
    QFile::remove(record());
    QProcessEnvironment display;
    display.insert(QStringLiteral("DISPLAY"), QStringLiteral(":87"));
    run(QStringLiteral("xdg-open"), {QStringLiteral("norvshare://auth#state=s2")}, display);
    EXPECT_EQ(recorded(), QStringLiteral("norvshare://auth#state=s2"));
    const QString entry =
        QString::fromUtf8(readFile(home.filePath(QStringLiteral("data-home/applications/app.norv.share.desktop"))));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=%1 %u\n").arg(home.filePath(QStringLiteral("data-home/app.norv.share/open-link")))))
        << entry.toStdString();

    // With no place without a space for the launcher either, nothing is registered, and the log says why.
    scoped.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data home")));
    bool registered = true;
    const QByteArray logged = stderrOf([&] { registered = norv::host::registerUrlSchemeOrLog(registration(program)); });
    EXPECT_FALSE(registered);
    EXPECT_TRUE(logged.contains("not registered")) << logged.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("data home"))));
}

TEST_F(SchemeRegistrationHome, AProgramInAFolderOthersCanChangeStartsOnlyWhileItIsStillTheUsersOwn) {
    // Another user could put their own program at that path (once it is gone, or at any time) and
    // receive the links, sign-in tokens included. Such a program is started through the launcher, which
    // checks at every link that the file is still this user's and that nobody else may write it.
    const auto chmodFolder = [](const QString& program, mode_t mode) {
        ::chmod(QFile::encodeName(QFileInfo(program).absolutePath()).constData(), mode);
        return program;
    };
    const QString launcher = home.filePath(QStringLiteral(".local/share/app.norv.share/open-link"));
    const auto follow = [&](const QString& link) {
        QFile::remove(record());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(launcher, {link});
        EXPECT_TRUE(process.waitForFinished(kWaitMs));
        return process.exitCode();
    };
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const QString& program)> prepare;
    };
    const std::vector<Case> cases{
        {"a sticky folder open to all, as /tmp", false, [&](const QString& p) { chmodFolder(p, 01777); }},
        {"a folder open to all", false, [&](const QString& p) { chmodFolder(p, 0777); }},
        {"a folder of another user", true,
         [](const QString& p) { ::chown(QFile::encodeName(QFileInfo(p).absolutePath()).constData(), 65534, gid_t(-1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const QString program = recorder(QStringLiteral("case-%1").arg(&c - cases.data()));
        c.prepare(program);
        // Registered by an earlier version, which started it directly.
        writeFile(entryPath(), "[Desktop Entry]\nType=Application\nExec=" + program.toUtf8() + " %u\n" +
                                   norv::host::kRunTimeMarker + "\n");
        ASSERT_TRUE(norv::host::registerUrlSchemeOrLog(registration(program)));
        const QString entry = QString::fromUtf8(readFile(entryPath()));
        EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=%1 %u\n").arg(launcher))) << entry.toStdString();
        // The next start finds it as it should be and writes nothing.
        const ino_t entryInode = inodeOf(entryPath());
        const ino_t launcherInode = inodeOf(launcher);
        ASSERT_TRUE(norv::host::registerUrlSchemeOrLog(registration(program)));
        EXPECT_EQ(inodeOf(entryPath()), entryInode);
        EXPECT_EQ(inodeOf(launcher), launcherInode);
        EXPECT_EQ(follow(QStringLiteral("norvshare://auth#state=ours")), 0);
        EXPECT_EQ(recorded(), QStringLiteral("norvshare://auth#state=ours"));

        // What another user would leave there once the copy is gone: their file, or one open to all.
        for (const auto& [how, change] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"open to all", [&] { ::chmod(QFile::encodeName(program).constData(), 0777); }},
                 {"another owner", [&] { ::chown(QFile::encodeName(program).constData(), 65534, gid_t(-1)); }},
             }) {
            SCOPED_TRACE(how);
            if (std::string(how) == "another owner" && ::geteuid() != 0) continue;
            change();
            EXPECT_NE(follow(QStringLiteral("norvshare://auth#state=theirs")), 0);
            EXPECT_FALSE(QFileInfo::exists(record())) << "their program got the link";
            ::chmod(QFile::encodeName(program).constData(), 0700);
            ::chown(QFile::encodeName(program).constData(), ::geteuid(), gid_t(-1));
        }
    }

    // A link to the program is followed: the program itself is registered, and started directly when
    // nothing on its way can be changed by others.
    const QString target = recorder(QStringLiteral("safe"));
    const QString link = home.filePath(QStringLiteral("open/norv-share"));
    QDir().mkpath(QFileInfo(link).absolutePath());
    ASSERT_TRUE(QFile::link(target, link));
    chmodFolder(link, 01777);
    ASSERT_TRUE(norv::host::registerUrlSchemeOrLog(registration(link)));
    EXPECT_TRUE(QString::fromUtf8(readFile(entryPath())).contains(QStringLiteral("\nExec=%1 %u\n").arg(target)));

    // A program of another user, or one others may write, is never registered, and an earlier
    // registration of it goes.
    if (::geteuid() == 0) {
        const QString theirs = recorder(QStringLiteral("theirs"));
        writeFile(entryPath(), "[Desktop Entry]\nType=Application\nExec=" + theirs.toUtf8() + " %u\n" +
                                   norv::host::kRunTimeMarker + "\n");
        ::chown(QFile::encodeName(theirs).constData(), 65534, gid_t(-1));
        bool done = true;
        const QByteArray logged = stderrOf([&] { done = norv::host::registerUrlSchemeOrLog(registration(theirs)); });
        EXPECT_FALSE(done);
        EXPECT_TRUE(logged.contains("not registered")) << logged.toStdString();
        EXPECT_FALSE(QFileInfo::exists(entryPath())) << "a registration of it is left";
    }

    // A program that is gone: its registration goes at the next start, even one that is refused.
    const QString gone = recorder(QStringLiteral("gone"));
    norv::host::registerUrlScheme(registration(gone));
    ASSERT_TRUE(readFile(entryPath()).contains(gone.toUtf8()));
    QFile::remove(gone);
    const QString refused = recorder(QStringLiteral("refused"));
    ::chmod(QFile::encodeName(refused).constData(), 0777);
    EXPECT_FALSE(norv::host::registerUrlSchemeOrLog(registration(refused)));
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
}

TEST_F(SchemeRegistrationHome, TheUsersOwnEntryAndChosenHandlerStay) {
    const QString program = recorder(QStringLiteral("bin"));
    const QString mimeapps = home.filePath(QStringLiteral(".config/mimeapps.list"));
    // An entry of the user's own under the app's name: neither it nor the defaults change.
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine/run %u\n";
    writeFile(entryPath(), own);
    norv::host::registerUrlScheme(registration(program));
    EXPECT_EQ(readFile(entryPath()), own);
    EXPECT_FALSE(QFileInfo::exists(mimeapps));
    QFile::remove(entryPath());

    // A handler the user chose for the scheme: the app's entry is there for "Open with", the choice stays.
    const QByteArray chosen = "[Default Applications]\nx-scheme-handler/norvshare=other-client.desktop\n";
    writeFile(mimeapps, chosen);
    writeFile(home.filePath(QStringLiteral(".local/share/applications/other-client.desktop")),
              "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n");
    norv::host::registerUrlScheme(registration(program));
    EXPECT_TRUE(readFile(entryPath()).contains(norv::host::kRunTimeMarker));
    EXPECT_EQ(readFile(mimeapps), chosen);
    EXPECT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/norvshare")}),
              QStringLiteral("other-client.desktop"));
}

TEST_F(SchemeRegistrationHome, AFailureIsLoggedAndNothingIsLost) {
    // A mimeapps.list that cannot be read (here: a folder in its place) is never replaced.
    QDir().mkpath(home.filePath(QStringLiteral(".config/mimeapps.list")));
    bool registered = true;
    const QByteArray logged = stderrOf([&] {
        registered = norv::host::registerUrlSchemeOrLog(registration(recorder(QStringLiteral("bin"))));
    });
    EXPECT_FALSE(registered);
    // One English line of the host's scheme category (support turns it on or off by that name).
    EXPECT_TRUE(logged.startsWith("norv.host.scheme: the deep-link scheme could not be registered: "))
        << logged.toStdString();
    EXPECT_EQ(logged.count('\n'), 1) << logged.toStdString();
    EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral(".config/mimeapps.list"))).isDir());

    EXPECT_FALSE(norv::host::registerUrlSchemeOrLog(registration(QStringLiteral("relative/norv-share"))));
}

TEST_F(SchemeRegistrationHome, AnInstalledCopyReliesOnItsShippedEntry) {
    // An install prefix as the install rules lay it out, with the desktop entry the build generates.
    const QString program = recorder(QStringLiteral("usr/bin"));
    const QString shipped = home.filePath(QStringLiteral("usr/share/applications/app.norv.share.desktop"));
    writeFile(shipped, readFile(QStringLiteral(NORV_BUILT_DESKTOP_ENTRY)));
    ASSERT_TRUE(readFile(shipped).contains("MimeType=x-scheme-handler/norvshare;"));
    EXPECT_EQ(norv::host::installedDesktopEntry(program, norv::host::appId()), shipped);

    const QString userEntry = home.filePath(QStringLiteral(".local/share/applications/app.norv.share.desktop"));
    const QString mimeapps = home.filePath(QStringLiteral(".config/mimeapps.list"));
    norv::host::registerUrlScheme(registration(program));
    EXPECT_FALSE(QFileInfo::exists(userEntry));
    EXPECT_FALSE(QFileInfo::exists(mimeapps));

    // The desktop finds the shipped entry through the data folders and starts the program on PATH.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home.filePath(QStringLiteral("usr/share")));
    env.insert(QStringLiteral("PATH"), home.filePath(QStringLiteral("usr/bin")) + QLatin1Char(':') +
                                           qEnvironmentVariable("PATH"));
    run(QStringLiteral("update-desktop-database"), {home.filePath(QStringLiteral("usr/share/applications"))});
    EXPECT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/norvshare")}),
              QStringLiteral("app.norv.share.desktop"));
    QProcessEnvironment display;
    display.insert(QStringLiteral("DISPLAY"), QStringLiteral(":87"));
    run(QStringLiteral("xdg-open"), {QStringLiteral("norvshare://auth#state=s2")}, display);
    EXPECT_EQ(recorded(), QStringLiteral("norvshare://auth#state=s2"));
}

TEST_F(SchemeRegistrationHome, AnInstalledCopyRemovesOnlyTheEntryAnUnpackedBuildWrote) {
    const QString installed = recorder(QStringLiteral("prefix/bin"));
    writeFile(home.filePath(QStringLiteral("prefix/share/applications/app.norv.share.desktop")),
              readFile(QStringLiteral(NORV_BUILT_DESKTOP_ENTRY)));
    const QString userEntry = home.filePath(QStringLiteral(".local/share/applications/app.norv.share.desktop"));
    const QString mimeapps = home.filePath(QStringLiteral(".config/mimeapps.list"));

    // An unpacked build ran first: its hidden per-user entry would shadow the installed one in menus.
    norv::host::registerUrlScheme(registration(recorder(QStringLiteral("unpacked"))));
    ASSERT_TRUE(readFile(userEntry).contains(norv::host::kRunTimeMarker));
    const QByteArray listBefore = readFile(mimeapps);
    norv::host::registerUrlScheme(registration(installed));
    EXPECT_FALSE(QFileInfo::exists(userEntry));
    // The default it set names the same desktop id, now the installed entry's.
    EXPECT_EQ(readFile(mimeapps), listBefore);

    // An entry of the user's own under that name is never touched.
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine %u\n";
    writeFile(userEntry, own);
    norv::host::registerUrlScheme(registration(installed));
    EXPECT_EQ(readFile(userEntry), own);
}

TEST_F(SchemeRegistrationHome, WhatCountsAsAnInstalledCopy) {
    const QString id = norv::host::appId();
    writeFile(home.filePath(QStringLiteral("a/share/applications/app.norv.share.desktop")), "[Desktop Entry]\n");
    QDir().mkpath(home.filePath(QStringLiteral("b/share/applications/app.norv.share.desktop")));
    writeFile(home.filePath(QStringLiteral("c/share/applications/other.desktop")), "[Desktop Entry]\n");
    const std::vector<std::pair<QString, bool>> cases{
        {home.filePath(QStringLiteral("a/bin/norv-share")), true},
        {home.filePath(QStringLiteral("a/bin/../bin/norv-share")), true},
        {home.filePath(QStringLiteral("a/norv-share")), false},      // an unpacked folder
        {home.filePath(QStringLiteral("b/bin/norv-share")), false},  // a folder in the entry's place
        {home.filePath(QStringLiteral("c/bin/norv-share")), false},  // another app's entry
        {home.filePath(QStringLiteral("build/host/norv-share")), false},
        {QString(), false},
    };
    for (const auto& [program, installed] : cases) {
        SCOPED_TRACE(program.toStdString());
        EXPECT_EQ(!norv::host::installedDesktopEntry(program, id).isEmpty(), installed);
    }
}

TEST(SchemeRegistrationText, ExecLineQuoting) {
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("/opt/norv/norv-share"), QStringLiteral("/opt/norv/norv-share %u")},
        {QStringLiteral("/opt/norv/100%/norv-share"), QStringLiteral("/opt/norv/100%%/norv-share %u")},
        {QStringLiteral("/home/a b/norv share"), QStringLiteral("\"/home/a b/norv share\" %u")},
        {QStringLiteral("/x/$HOME/`id`/\"q\"/100%"),
         QStringLiteral("\"/x/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"/100%%\" %u")},
        {QStringLiteral("/x/back\\slash"), QStringLiteral("\"/x/back\\\\\\\\slash\" %u")},
    };
    for (const auto& [path, exec] : cases) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(norv::host::desktopExecLine(path), exec);
    }
    EXPECT_THROW(norv::host::desktopExecLine(QStringLiteral("/x/line\nbreak")), std::runtime_error);
}

TEST(SchemeRegistrationText, MimeappsEditedLineByLine) {
    const QByteArray type = "x-scheme-handler/norvshare";
    const QByteArray id = "app.norv.share.desktop";
    const std::vector<std::pair<QByteArray, QByteArray>> cases{
        {"", "[Default Applications]\nx-scheme-handler/norvshare=app.norv.share.desktop\n"},
        {"[Added Associations]\na/b=c.desktop;",
         "[Added Associations]\na/b=c.desktop;\n\n[Default "
         "Applications]\nx-scheme-handler/norvshare=app.norv.share.desktop\n"},
        {"[Default Applications]\na/b=c.desktop\n\n[Removed "
         "Associations]\nx-scheme-handler/norvshare=z.desktop\n",
         "[Default Applications]\na/b=c.desktop\nx-scheme-handler/norvshare=app.norv.share.desktop\n\n"
         "[Removed Associations]\nx-scheme-handler/norvshare=z.desktop\n"},
        {"# mine\n[Default Applications]\n x-scheme-handler/norvshare = "
         "old.desktop\nx-scheme-handler/norvshare=dup.desktop\n"
         "x-scheme-handler/norvsharex=keep.desktop\n",
         "# mine\n[Default Applications]\nx-scheme-handler/norvshare=app.norv.share.desktop\n"
         "x-scheme-handler/norvsharex=keep.desktop\n"},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before.toStdString());
        EXPECT_EQ(norv::host::withDefaultApplication(before, type, id), after);
        EXPECT_EQ(norv::host::withDefaultApplication(after, type, id), after);
    }
}

} // namespace
