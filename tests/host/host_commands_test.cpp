// The desktop host commands against real files, the real xdg-open with a browser script that records
// what it is given, and real dialogs on the offscreen platform.
#include "core/constants.h"
#include "core/share_wording.h"
#include "host/desktop_host_commands.h"
#include "host/file_commands.h"
#include "host/openers.h"
#include "tests/host/host_support.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QDropEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using norv::host::DesktopHostCommands;
using norv::test::hostFailure;
using norv::test::readFile;
using norv::test::runTask;
using norv::test::writeFile;

namespace {

// The largest span one read may ask for: 64 * 1024 * 1024 = 67,108,864 bytes. It is 64-bit like
// the bounds in the cases below, so sums such as k64MiB + 8 keep the type those bounds have.
constexpr std::uint64_t k64MiB = 67'108'864;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, holding
// only data.bin, and its own host object. The folder and what a test put in it go away when `dir`
// is destroyed.
class HostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to use
        // paths below a folder that was not created.
        ASSERT_TRUE(dir.isValid());
        // The temporary folder may itself be reached through a link. The host answers with
        // resolved paths, so the expected texts must be built from the resolved folder or they
        // would differ on such a machine.
        root = QFileInfo(dir.path()).canonicalFilePath();
        data = root + QStringLiteral("/data.bin");
        // Each byte is the digit of its own offset, so an expected result can be read off the
        // range: [2, 5) must give "234".
        writeFile(data, "0123456789");
    }
    QTemporaryDir dir;
    QString root;
    QString data;
    DesktopHostCommands host;
};

// The end of a range is exclusive, and the limit applies to the length asked for, not to the bytes
// that exist. That is why 64 MiB may be asked of a ten-byte file and one byte more is refused.
TEST_F(HostFiles, RangedReadsClampToTheFileAndRefuseBadRanges) {
    struct Case {
        std::uint64_t start, end;
        std::optional<QByteArray> bytes; // nothing: refused with `error`
        QString error;
    };
    // The last row shows that the length counts and not the end alone: 67108872 - 7 = 67108865,
    // one byte over the limit. The row with start 5 and end 3 must be refused as a bad range; an
    // unsigned 3 - 5 would wrap to a huge length and give the wrong text.
    const std::vector<Case> cases{
        {0, 10, "0123456789", {}},
        {2, 5, "234", {}},
        {4, 4, "", {}},                // start = end: nothing to read
        {8, 100, "89", {}},            // end past the end: up to the end
        {20, 30, "", {}},              // start past the end: nothing
        {0, k64MiB, "0123456789", {}}, // exactly 64 MiB may be asked for
        {5, 3, std::nullopt, QStringLiteral("非法读取区间 [5, 3)")},
        {0, k64MiB + 1, std::nullopt, QStringLiteral("单次读取 67108865 字节超过上限 67108864 字节")},
        {7, k64MiB + 8, std::nullopt, QStringLiteral("单次读取 67108865 字节超过上限 67108864 字节")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
        QByteArray got;
        const auto failure = hostFailure([&] { got = host.readFileChunk(data, c.start, c.end); });
        // This asks whether bytes are expected at all, not whether they are empty. The rows with
        // "" hold a value and therefore must succeed with nothing read.
        if (c.bytes) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(got, *c.bytes);
        } else {
            EXPECT_EQ(failure, c.error);
        }
    }
}

TEST_F(HostFiles, RangedReadsResolveThePathFirst) {
    const QString missing = root + QStringLiteral("/missing.bin");
    // The range is checked before the file is looked at.
    EXPECT_EQ(hostFailure([&] { host.readFileChunk(missing, 0, k64MiB + 1); }),
              QStringLiteral("单次读取 67108865 字节超过上限 67108864 字节"));
    // start = end still resolves and opens the file.
    // The system's words stay in the log: the user reads the cause in their language.
    EXPECT_EQ(hostFailure([&] { host.readFileChunk(missing, 3, 3); }),
              QStringLiteral("无法解析路径 %1: 找不到该文件或目录").arg(missing));
    // The second argument selects the language in which the same failure is worded; the calls
    // without it expect the Chinese text.
    EXPECT_EQ(hostFailure([&] { host.readFileChunk(missing, 3, 3); }, QStringLiteral("en")),
              QStringLiteral("Could not locate %1: no such file or folder").arg(missing));
    // A path made only of blanks counts as no path at all, so the text is the one for an empty
    // path and does not quote the blanks.
    EXPECT_EQ(hostFailure([&] { host.readFileChunk(QStringLiteral(" \t "), 0, 1); }),
              QStringLiteral("文件路径为空"));
    // A folder resolves without trouble and fails only at the opening step, hence a different text
    // from the missing file. Only the part up to the cause is compared.
    const auto onFolder = hostFailure([&] { host.readFileChunk(root, 0, 1); });
    ASSERT_TRUE(onFolder);
    EXPECT_TRUE(onFolder->startsWith(QStringLiteral("无法打开文件 %1: ").arg(root)))
        << onFolder->toStdString();

    // Through a link and a detour: the resolved file is read.
    QDir(root).mkdir(QStringLiteral("sub"));
    // The link sits in `root`, and "sub/.." leads back there, so both have to be resolved to reach
    // data.bin. Bytes [1, 3) of the digits are "12".
    ASSERT_TRUE(QFile::link(data, root + QStringLiteral("/link.bin")));
    EXPECT_EQ(host.readFileChunk(root + QStringLiteral("/sub/../link.bin"), 1, 3), QByteArray("12"));
}

// The name and the refusals come from the resolved path, not from the words the caller passed. The
// cases therefore include a link, a path that climbs back out of a folder, and something that
// exists without being a regular file.
TEST_F(HostFiles, StatFileExaminesTheResolvedPath) {
    QDir(root).mkdir(QStringLiteral("folder"));
    ASSERT_TRUE(QFile::link(data, root + QStringLiteral("/alias")));
    // A named pipe exists and resolves but holds no file content. Opening one for reading normally
    // blocks until a writer comes, so it has to be refused by its type; a plain open would hang
    // the test.
    const QString fifo = root + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const auto meta = host.statFile(data);
    EXPECT_EQ(meta.name, QStringLiteral("data.bin"));
    EXPECT_EQ(meta.size, 10u);
    // A link is examined as what it points at, under that name.
    EXPECT_EQ(host.statFile(root + QStringLiteral("/alias")).name, QStringLiteral("data.bin"));

    const QString missing = root + QStringLiteral("/nothing/here");
    // "/folder/.." resolves to `root`, and the refusal names `root`, which proves that the check
    // runs after resolving. For the missing path there is nothing to resolve to, so its text
    // quotes the path as given.
    const std::vector<std::pair<QString, QString>> refusals{
        {QStringLiteral("   "), QStringLiteral("文件路径为空")},
        {QString(), QStringLiteral("文件路径为空")},
        {missing, QStringLiteral("无法解析路径 %1: 找不到该文件或目录").arg(missing)},
        {root + QStringLiteral("/folder/.."), QStringLiteral("不是普通文件：%1").arg(root)},
        {fifo, QStringLiteral("不是普通文件：%1").arg(fifo)},
    };
    for (const auto& [path, error] : refusals) {
        SCOPED_TRACE(path.toStdString());
        // The capture `&path = path` gives the structured binding a name of its own, because C++17
        // does not let a lambda capture such a binding directly.
        EXPECT_EQ(hostFailure([&, &path = path] { host.statFile(path); }), error);
    }
}

TEST_F(HostFiles, SaveCreatesMissingParentsAndAnswersThePathAsGiven) {
    // Neither "a" nor "a/b" exists yet, so the save has to create two levels before it can write.
    const QString target = root + QStringLiteral("/a/b/result.json");
    EXPECT_EQ(host.saveFile(target, "{\"ok\":true}"), target);
    EXPECT_EQ(readFile(target), QByteArray("{\"ok\":true}"));

    // Replacing keeps nothing of the longer old content.
    const QString given = root + QStringLiteral("/a/./b/result.json");
    // The answer keeps the "/./" of the request, while the content lands in the same file as
    // before. The new content is shorter than the old, so a write that did not drop the old tail
    // would leave extra bytes after "{}".
    EXPECT_EQ(host.saveFile(given, "{}"), given);
    EXPECT_EQ(readFile(target), QByteArray("{}"));

    // An empty content makes an empty file.
    EXPECT_EQ(host.saveFile(root + QStringLiteral("/empty"), QByteArray()), root + QStringLiteral("/empty"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/empty")).isFile());
}

TEST_F(HostFiles, SaveRefusals) {
    QDir(root).mkdir(QStringLiteral("folder"));
    // data.bin is a regular file, so no folder "sub" can exist below it, not even for root. This
    // makes the failure independent of the permissions the test runs with.
    const QString underFile = data + QStringLiteral("/sub/out.txt");
    const std::vector<std::pair<QString, QString>> refusals{
        {QStringLiteral(" "), QStringLiteral("保存路径为空")},
        {root + QStringLiteral("/folder"),
         QStringLiteral("目标是目录而不是文件：%1").arg(root + QStringLiteral("/folder"))},
    };
    for (const auto& [path, error] : refusals) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(hostFailure([&, &path = path] { host.saveFile(path, "x"); }), error);
    }
    // The parent cannot be made below a file; the text names the parent and the system's reason.
    const auto parentFailure = hostFailure([&] { host.saveFile(underFile, "x"); });
    ASSERT_TRUE(parentFailure);
    const QString prefix = QStringLiteral("无法创建目录 %1/sub: ").arg(data);
    // The size comparison requires some reason after the prefix without fixing its words, which
    // come from the system.
    EXPECT_TRUE(parentFailure->startsWith(prefix) && parentFailure->size() > prefix.size())
        << parentFailure->toStdString();
    // The refused save must not have replaced or emptied the file that stood in its way.
    EXPECT_EQ(readFile(data), QByteArray("0123456789"));
}

// A write that fails part-way (here: the process's file size limit, which also binds root) must leave
// the previous file whole, and no temporary file behind.
TEST_F(HostFiles, FailedSaveLeavesTheOldFileIntact) {
    const QString target = root + QStringLiteral("/export.json");
    writeFile(target, "old contents");
    // The new content is 1 MiB against a limit of 64 KiB, so the write gets under way and then
    // fails. A content below the limit would be saved and the test would prove nothing.
    const QByteArray big(1 << 20, 'n');

    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write itself fails, and the host gets an error it can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so a process without special
    // rights can raise the soft one again afterwards.
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here and judged after the limit is restored. A failed ASSERT
    // returns from the test at once and would leave the small limit in force for every later write
    // of the process.
    const auto failure = hostFailure([&] { host.saveFile(target, big); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->startsWith(QStringLiteral("写入失败 %1: ").arg(target))) << failure->toStdString();
    EXPECT_EQ(readFile(target), QByteArray("old contents"));
    // Hidden files are listed too, so a temporary file with a leading dot would be noticed.
    // data.bin is the one the fixture wrote.
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("data.bin"), QStringLiteral("export.json")}));
}

// An entry that cannot be shared is left out without failing the whole choice. Of the five
// addresses, the web address, the pipe and the missing file drop out, and b.txt and data.bin stay
// in the order given.
TEST_F(HostFiles, PickedFilesKeepExaminableLocalFilesInOrder) {
    writeFile(root + QStringLiteral("/b.txt"), "bb");
    const QString fifo = root + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto picked = norv::host::pickedFilesFrom({
        QUrl::fromLocalFile(root + QStringLiteral("/b.txt")),
        QUrl(QStringLiteral("https://example.com/a.txt")),
        QUrl::fromLocalFile(fifo),
        QUrl::fromLocalFile(root + QStringLiteral("/gone.txt")),
        QUrl::fromLocalFile(data),
    });
    ASSERT_EQ(picked.size(), 2);
    EXPECT_EQ(picked[0].path, root + QStringLiteral("/b.txt"));
    EXPECT_EQ(picked[0].name, QStringLiteral("b.txt"));
    EXPECT_EQ(picked[0].size, 2u);
    EXPECT_EQ(picked[1].path, data);
    EXPECT_EQ(picked[1].size, 10u);
}

// Runs `act` on the first visible top-level widget of type W once it appears.
template <typename W> void whenShown(std::function<void(W*)> act) {
    // The timer lives on the heap because this function returns before the dialog exists. It has
    // to be started before the call that opens the dialog, since that call does not finish until
    // the dialog is answered.
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<W*>(widget); found && found->isVisible()) {
                // The deletion is left to the event loop because the timer is still emitting its
                // signal here. It is requested before `act` runs, as `act` usually closes the
                // dialog.
                timer->deleteLater();
                act(found);
                return;
            }
        }
    });
    // The timer polls every 10 ms. A round that finds no visible widget of type W does nothing and
    // waits for the next.
    timer->start(10);
}

// The dialog is driven from the callback while runTask waits for the answer. The two choosers
// build on each other: the second expects to open in the folder where the first one accepted its
// files, so their order matters.
TEST_F(HostFiles, PickFilesThroughTheRealDialog) {
    writeFile(root + QStringLiteral("/b.txt"), "bb");
    host.setAppLocale(QStringLiteral("zh"));
    whenShown<QFileDialog>([this](QFileDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("选择要分享的文件"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        // The first chooser of a run starts at home, not in the working folder, in the window's colours.
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
        EXPECT_EQ(dialog->palette().color(QPalette::Window), QColor(0x16, 0x1d, 0x26));
        EXPECT_EQ(dialog->palette().color(QPalette::Text), QColor(0xe6, 0xed, 0xf3));
        dialog->setDirectory(root);
        // Several names go into one string, each in quotes, which is how the dialog's name field
        // holds a multiple choice. They are relative, so the folder must be set first.
        dialog->selectFile(QStringLiteral("\"b.txt\" \"data.bin\""));
        // QFileDialog makes its own accept() protected, while the one in QDialog is public. The
        // function is virtual, so the call through the base still runs the file dialog's version
        // with its checks of the chosen names.
        static_cast<QDialog*>(dialog)->accept();
    });
    const auto picked = runTask(host.pickFiles());
    ASSERT_EQ(picked.size(), 2);
    QStringList names{picked[0].name, picked[1].name};
    // Sorting takes the order in which the dialog returns its files out of the comparison.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("b.txt"), QStringLiteral("data.bin")}));

    // The title follows the interface language.
    host.setAppLocale(QStringLiteral("en"));
    whenShown<QFileDialog>([this](QFileDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose files to share"));
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(root).absolutePath()) << "where the last files were chosen";
        dialog->reject();
    });
    // Cancelling is an empty choice and not a failure.
    EXPECT_TRUE(runTask(host.pickFiles()).isEmpty());
}

TEST_F(HostFiles, PickSavePathThroughTheRealDialog) {
    host.setAppLocale(QStringLiteral("zh"));
    // The callback changes only the folder and accepts. The file name in the answer must therefore
    // be the one suggested to pickSavePath.
    whenShown<QFileDialog>([this](QFileDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("保存分享结果"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->setDirectory(root);
        static_cast<QDialog*>(dialog)->accept();
    });
    // Nothing is written: the interface saves with save_file afterwards.
    EXPECT_EQ(runTask(host.pickSavePath(QStringLiteral("norv-result.json"))),
              std::optional<QString>(root + QStringLiteral("/norv-result.json")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/norv-result.json")));

    // Cancelling gives no value at all, which a caller can tell apart from any path.
    whenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(runTask(host.pickSavePath(QStringLiteral("x.json"))), std::nullopt);
}

TEST(HostConfirm, PlainTextPromptWithCancelAsDefault) {
    DesktopHostCommands host;
    // The text carries markup on purpose: a prompt that read it as rich text would show a bold 3
    // in place of the characters the caller passed.
    const norv::app::ConfirmRequest request{QStringLiteral("Delete records"),
                                            QStringLiteral("<b>3</b> records"), QStringLiteral("Delete"),
                                            QStringLiteral("Keep")};
    struct Step {
        const char* how;
        std::function<void(QMessageBox*)> answer;
        bool expected;
    };
    // Only a click on the confirming button may answer yes. Enter presses the default button, and
    // that is "Keep", so a careless Enter deletes nothing.
    const std::vector<Step> steps{
        {"OK clicked",
         [](QMessageBox* box) {
             // The button is found by its label because the order of the buttons depends on the
             // platform's style.
             for (QAbstractButton* button : box->buttons()) {
                 if (button->text() == QStringLiteral("Delete")) button->click();
             }
         },
         true},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
        {"Enter on the default button", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.how);
        // Capturing `step` and `request` by reference works because runTask below returns only
        // after the prompt is answered, while both are still alive.
        whenShown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle(), request.title);
            EXPECT_EQ(box->text(), request.text);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->palette().color(QPalette::Window), QColor(0x16, 0x1d, 0x26)) << "in the window's colours";
            ASSERT_TRUE(box->defaultButton());
            EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Keep"));
            // Escape must lead to the same button as Enter, so both keys refuse.
            EXPECT_EQ(box->escapeButton(), box->defaultButton());
            QStringList texts;
            for (auto* button : box->buttons())
                texts.append(button->text());
            texts.sort();
            EXPECT_EQ(texts, (QStringList{QStringLiteral("Delete"), QStringLiteral("Keep")}));
            step.answer(box);
        });
        EXPECT_EQ(runTask(host.confirm(request)), step.expected);
    }
}

TEST(HostSharePageGate, OnlyHttpAndHttpsAddressesWithoutSpaces) {
    // The second value is the address as written out again after parsing: scheme and host in lower
    // case, the case of the path kept, an international host in its ASCII form and other
    // characters as percent-encoded UTF-8. For example 页 becomes %E9%A1%B5.
    const std::vector<std::pair<QString, QString>> accepted{
        {QStringLiteral("https://example.com/s/abc"), QStringLiteral("https://example.com/s/abc")},
        {QStringLiteral("HTTPS://Example.COM/S/abc?x=1#top"),
         QStringLiteral("https://example.com/S/abc?x=1#top")},
        {QStringLiteral("http://127.0.0.1:8787/s/x"), QStringLiteral("http://127.0.0.1:8787/s/x")},
        {QStringLiteral("https://例え.jp/页"), QStringLiteral("https://xn--r8jz45g.jp/%E9%A1%B5")},
    };
    for (const auto& [input, opened] : accepted) {
        SCOPED_TRACE(input.toStdString());
        QString got;
        EXPECT_EQ(hostFailure([&, &input = input] { got = norv::host::checkSharePageUrl(input); }), std::nullopt);
        EXPECT_EQ(got, opened);
    }
    // Blanks and control characters are refused and not trimmed, even at the ends. The other rows
    // have a different scheme, no host, or a host that does not parse, and each gets the same
    // text.
    const QStringList refused{
        QStringLiteral(" https://example.com"),
        QStringLiteral("https://example.com "),
        QStringLiteral("https://exa mple.com/"),
        QStringLiteral("https://example.com/a\tb"),
        QStringLiteral("https://example.com/\n"),
        QStringLiteral("https://example.com/%1").arg(QChar(0x7f)),
        QStringLiteral("ftp://example.com/"),
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("javascript:alert(1)"),
        QStringLiteral("mailto:a@example.com"),
        QStringLiteral("https://"),
        QStringLiteral("http://[::1"),
        QString(),
    };
    for (const QString& input : refused) {
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(hostFailure([&] { norv::host::checkSharePageUrl(input); }),
                  QStringLiteral("只允许打开 http/https 链接"));
    }
}

// An address passes only if both its origin fits the console and its path is a sign-in entry.
// "/login", anything properly below "/login/" and "/signup" itself pass; "/loginx" and "/signup/x"
// show that a matching beginning is not enough.
TEST(HostSignInGate, SameOriginSignInEntriesOnly) {
    struct Case {
        QString console;
        QString input;
        std::optional<QString> opened; // nothing: refused
    };
    const QString local = QStringLiteral("http://127.0.0.1:8787");
    const QString real = QStringLiteral("https://norv.example");
    // The return address inside the query is percent-encoded and must come out unchanged. Decoding
    // it on the way would alter the request the sign-in page receives.
    const QString q = QStringLiteral("?redirect_uri=norvshare%3A%2F%2Fauth&state=s1&client=desktop");
    // For a loopback console the scheme, host and port must all match: an address without a port
    // means 80, not 8787, and "localhost" does not stand for 127.0.0.1. For the real host, ":443"
    // is the default port of https and disappears from the result, while 8443 is refused.
    const std::vector<Case> cases{
        // The development build's stand-in on a loopback address: http is fine there.
        {local, local + QStringLiteral("/login") + q, local + QStringLiteral("/login") + q},
        {local, local + QStringLiteral("/login?x=1#frag"), local + QStringLiteral("/login?x=1#frag")},
        {local, local + QStringLiteral("/signup"), local + QStringLiteral("/signup")},
        {local, local + QStringLiteral("/login/sso"), local + QStringLiteral("/login/sso")},
        {local, QStringLiteral("HTTP://127.0.0.1:8787/login"), local + QStringLiteral("/login")},
        {local, local + QStringLiteral("/loginx"), std::nullopt},
        {local, local + QStringLiteral("/signup/x"), std::nullopt},
        {local, local + QStringLiteral("/login/../admin"), std::nullopt},
        {local, local, std::nullopt},
        {local, local + QStringLiteral("/"), std::nullopt},
        {local, QStringLiteral("http://127.0.0.1:8788/login"), std::nullopt},
        {local, QStringLiteral("http://127.0.0.1/login"), std::nullopt},
        {local, QStringLiteral("https://127.0.0.1:8787/login"), std::nullopt},
        {local, QStringLiteral("http://www.127.0.0.1:8787/login"), std::nullopt},
        {local, QStringLiteral("http://user@127.0.0.1:8787/login"), std::nullopt},
        {local, QStringLiteral(" ") + local + QStringLiteral("/login"), std::nullopt},
        {local, local + QStringLiteral("/login\n"), std::nullopt},
        {local, QStringLiteral("http://localhost:8787/login"), std::nullopt},
        {QStringLiteral("http://[::1]:8787"), QStringLiteral("http://[::1]:8787/login"),
         QStringLiteral("http://[::1]:8787/login")},
        {QStringLiteral("http://localhost:8787"), QStringLiteral("http://localhost:8787/signup"),
         QStringLiteral("http://localhost:8787/signup")},
        // The real service: https only, its host or www. before it, no other port.
        {real, real + QStringLiteral("/login") + q, real + QStringLiteral("/login") + q},
        {real, QStringLiteral("https://www.norv.example/login#x"),
         QStringLiteral("https://www.norv.example/login#x")},
        {real, QStringLiteral("HTTPS://WWW.NORV.EXAMPLE/signup"),
         QStringLiteral("https://www.norv.example/signup")},
        {real, QStringLiteral("https://norv.example:443/login"),
         QStringLiteral("https://norv.example/login")},
        {real, QStringLiteral("http://norv.example/login"), std::nullopt},
        {real, QStringLiteral("https://norv.example:8443/login"), std::nullopt},
        {real, QStringLiteral("https://evil.example/login"), std::nullopt},
        {real, QStringLiteral("https://norv.example.evil.example/login"), std::nullopt},
        {real, QStringLiteral("https://wwwnorv.example/login"), std::nullopt},
        {real, QStringLiteral("https://www.www.norv.example/login"), std::nullopt},
        {real, QStringLiteral("https://norv.example@evil.example/login"), std::nullopt},
        {real, QStringLiteral("https://norv.example/signup/x"), std::nullopt},
        // A console on plain http away from this machine would send the sign-in in the clear.
        {QStringLiteral("http://norv.example"), QStringLiteral("http://norv.example/login"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.console + QStringLiteral(" <- ") + c.input).toStdString());
        QString got;
        // The address comes first and the console second. Both are strings, so swapping them would
        // compile and check the wrong one.
        const auto failure = hostFailure([&] { got = norv::host::checkAuthUrl(c.input, c.console); });
        if (c.opened) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(got, *c.opened);
        } else {
            // The refusal names the console it was checked against, exactly as passed in, and not
            // the refused address.
            EXPECT_EQ(failure, QStringLiteral("只允许打开 %1 的登录入口").arg(c.console));
        }
    }
}

// The openers with the real xdg-open. Without a display xdg-open hands the address to $BROWSER, here a
// script that records its argument and answers with the given status.
class HostOpeners : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The script creates this file on its first run. Until then it does not exist, which lets
        // a test prove that no browser was started.
        record = dir.filePath(QStringLiteral("opened.txt"));
        // A home folder of its own keeps the settings of whoever runs the tests from choosing
        // another browser.
        env.set("HOME", dir.path());
        env.set("DISPLAY", std::nullopt);
        env.set("WAYLAND_DISPLAY", std::nullopt);
        // xdg-open uses variables like these to recognise a desktop and would then hand the
        // address to that desktop's opener. With them gone it falls back to $BROWSER.
        for (const char* name :
             {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
              "MATE_DESKTOP_SESSION_ID", "DE", "DBUS_SESSION_BUS_ADDRESS"})
            env.set(name, std::nullopt);
        useBrowser(0);
    }
    // The status is part of the file name, so each status has its own script while all of them
    // append to the same record. The script writes its argument down before it exits, so a failing
    // browser still leaves a trace of the address.
    void useBrowser(int status) {
        const QString script = dir.filePath(QStringLiteral("browser-%1.sh").arg(status));
        writeFile(script, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\nexit %2\n")
                              .arg(record)
                              .arg(status)
                              .toUtf8());
        // The script is started as a program, so it needs the execute permission that a newly
        // written file lacks.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.set("BROWSER", script);
    }
    QStringList opened() const {
        // One line stands for one start of the browser. Skipping empty parts drops the piece after
        // the last line break.
        return QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    QString record;
    // Members are destroyed in reverse order, so `host` goes before this changed environment does.
    norv::test::ScopedEnv env;
    DesktopHostCommands host;
};

TEST_F(HostOpeners, TheBrowserReceivesTheReserializedAddress) {
    // The sign-in address is checked against this origin, so it has to be set before openAuthUrl
    // is called.
    host.setConsoleOrigin(QStringLiteral("http://127.0.0.1:8787"));
    runTask(host.openSharePage(QStringLiteral("HTTPS://Example.com/s/abc?x=1#f")));
    const QString signIn = QStringLiteral(
        "http://127.0.0.1:8787/login?redirect_uri=norvshare%3A%2F%2Fauth&state=s1&client=desktop");
    runTask(host.openAuthUrl(signIn));
    // The first address arrives with scheme and host in lower case, and the sign-in address
    // arrives exactly as passed. The order of the lines is the order of the two calls.
    EXPECT_EQ(opened(), (QStringList{QStringLiteral("https://example.com/s/abc?x=1#f"), signIn}));
}

TEST_F(HostOpeners, RefusedAddressesNeverReachTheBrowser) {
    EXPECT_EQ(hostFailure([&] { runTask(host.openSharePage(QStringLiteral("file:///etc/passwd"))); }),
              QStringLiteral("只允许打开 http/https 链接"));
    host.setConsoleOrigin(QStringLiteral("https://norv.example"));
    EXPECT_EQ(hostFailure([&] { runTask(host.openAuthUrl(QStringLiteral("https://norv.example/admin"))); }),
              QStringLiteral("只允许打开 https://norv.example 的登录入口"));
    // The record was never created, so the refusals came before any attempt to start the browser.
    EXPECT_FALSE(QFileInfo::exists(record));
}

TEST_F(HostOpeners, ABrowserThatFailsIsReportedAsAFailure) {
    // This replaces the browser from SetUp with one that exits with 7. The addresses below are
    // acceptable, so the failures come from the launch and not from the address check.
    useBrowser(7);
    host.setConsoleOrigin(QStringLiteral("http://127.0.0.1:8787"));
    const auto share =
        hostFailure([&] { runTask(host.openSharePage(QStringLiteral("https://example.com/s/1"))); });
    ASSERT_TRUE(share);
    EXPECT_EQ(*share, QStringLiteral("打开链接失败: 浏览器没有打开该地址"));
    // What the browser's launcher said is for the log, never for the user.
    EXPECT_EQ(hostFailure([&] { runTask(host.openSharePage(QStringLiteral("https://example.com/s/1"))); },
                          QStringLiteral("en")),
              QStringLiteral("Could not open the link: the browser did not open the address"));
    const auto signIn =
        hostFailure([&] { runTask(host.openAuthUrl(QStringLiteral("http://127.0.0.1:8787/login"))); });
    ASSERT_TRUE(signIn);
    EXPECT_EQ(*signIn, QStringLiteral("打开登录页失败: 浏览器没有打开该地址"));
    // The browser was tried (xdg-open may try it more than once before giving up).
    EXPECT_TRUE(opened().contains(QStringLiteral("https://example.com/s/1")));
    EXPECT_TRUE(opened().contains(QStringLiteral("http://127.0.0.1:8787/login")));
}

TEST(HostCommandsMisc, PlatformLocaleAndShareExtension) {
    DesktopHostCommands host;
    EXPECT_EQ(host.getPlatform(), QStringLiteral("linux"));
    // The build's console is the default sign-in origin.
    EXPECT_EQ(host.consoleOrigin(), norv::core::consoleBase());

    QWindow window;
    host.setMainWindow(&window);
    // Letter case does not matter, and an empty language falls back to English. The empty entry
    // has to stay last, because the check after the loop expects the English text it leaves
    // behind.
    const std::vector<std::pair<QString, QString>> titles{
        {QStringLiteral("ja"), QStringLiteral("Norv シェア")},
        {QStringLiteral("zh-TW"), QStringLiteral("Norv 分享")},
        {QStringLiteral(" RU_ru "), QStringLiteral("Norv Share")},
        {QStringLiteral("ZH"), QStringLiteral("Norv 分享")},
        {QString(), QStringLiteral("Norv Share")},
    };
    for (const auto& [locale, title] : titles) {
        host.setAppLocale(locale);
        EXPECT_EQ(window.title(), title) << locale.toStdString();
    }

    // Its texts follow the language last chosen (English here, the last one above).
    EXPECT_EQ(host.extensionStorageStatus().reason,
              std::optional<QString>(QStringLiteral("The share extension is available only on macOS.")));
    host.setAppLocale(QStringLiteral("zh"));
    const auto status = host.extensionStorageStatus();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.location, std::nullopt);
    EXPECT_EQ(status.reason, std::optional<QString>(QStringLiteral("扩展补传仅 macOS 支持")));
    EXPECT_TRUE(host.extensionPendingScan().isEmpty());
    EXPECT_EQ(host.extensionRecentUploads(), std::nullopt);
    EXPECT_EQ(hostFailure([&] { host.extensionAppGroupDir(); }),
              QStringLiteral("扩展补传仅 macOS 支持；Windows/Linux 请使用系统分享入口"));
    // On this platform the calls that would change the extension's storage finish quietly, whereas
    // asking for its folder is refused with a reason. A caller need not check the platform before
    // these four.
    EXPECT_EQ(hostFailure([&] {
                  host.extensionPendingRemove(QStringLiteral("x"));
                  host.extensionPendingFail(QStringLiteral("x"), QStringLiteral("e"), 2);
                  host.extensionWriteToken({});
                  host.extensionMarkUploadsBound({});
              }),
              std::nullopt);
}

TEST(HostFileDrop, LocalFilesInOrderAndNothingWithoutThem) {
    DesktopHostCommands host;
    QWindow window;
    host.watchFileDrops(&window);
    QSignalSpy spy(&host, &DesktopHostCommands::filesDropped);

    // sendEvent delivers at once, so the event and its data can live on the stack, and the answer
    // and the signal count are ready when it returns.
    const auto drop = [&](const QList<QUrl>& urls, QEvent::Type type = QEvent::Drop) {
        QMimeData mime;
        mime.setUrls(urls);
        QDropEvent event(QPointF(12.5, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier, type);
        // The event starts out ignored, so a true answer can only mean that something accepted it
        // during delivery.
        event.ignore();
        QCoreApplication::sendEvent(&window, &event);
        return event.isAccepted();
    };

    EXPECT_TRUE(
        drop({QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt")), QUrl(QStringLiteral("https://x.example/a")),
              QUrl::fromLocalFile(QStringLiteral("/tmp/a b.png"))}));
    ASSERT_EQ(spy.count(), 1);
    // The web address between the two files is dropped and the order of the rest kept. The paths
    // come out decoded, with a real space in "a b.png".
    EXPECT_EQ(spy.at(0).at(0).toStringList(),
              (QStringList{QStringLiteral("/tmp/b.txt"), QStringLiteral("/tmp/a b.png")}));
    // The second signal argument carries the drop position in window coordinates, with the
    // fraction kept.
    const auto position = spy.at(0).at(1).value<std::optional<QPointF>>();
    EXPECT_EQ(position, std::optional<QPointF>(QPointF(12.5, 40)));

    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://x.example/a"))}));
    EXPECT_FALSE(drop({}));
    EXPECT_EQ(spy.count(), 1);

    // A drag of local files is taken by the window; one without is left to the content.
    EXPECT_TRUE(drop({QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt"))}, QEvent::DragMove));
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://x.example/a"))}, QEvent::DragMove));
    EXPECT_EQ(spy.count(), 1);
}

// The signal reports changes of state and not events: on when a drag of local files enters, off
// when it leaves or is dropped, and nothing in between.
TEST(HostFileDrop, TheHighlightFollowsADragOfLocalFiles) {
    DesktopHostCommands host;
    QWindow window;
    host.watchFileDrops(&window);
    QSignalSpy active(&host, &DesktopHostCommands::fileDragChanged);
    // Each kind of event is sent with the class Qt uses for it. A leave event carries no data, so
    // `urls` has no effect there.
    const auto send = [&](QEvent::Type type, const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        if (type == QEvent::DragEnter) {
            QDragEnterEvent event(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &event);
        } else if (type == QEvent::DragLeave) {
            QDragLeaveEvent event;
            QCoreApplication::sendEvent(&window, &event);
        } else {
            QDropEvent event(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier, type);
            QCoreApplication::sendEvent(&window, &event);
        }
    };
    const QList<QUrl> local{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))};
    const QList<QUrl> web{QUrl(QStringLiteral("https://x.example/a"))};
    const auto states = [&] {
        QList<bool> seen;
        for (const auto& args : active) seen.append(args.at(0).toBool());
        return seen;
    };

    send(QEvent::DragEnter, web); // nothing for a drag without local files
    EXPECT_TRUE(states().isEmpty());
    send(QEvent::DragEnter, local);
    send(QEvent::DragMove, local); // reported once while it stays
    send(QEvent::DragLeave, {});
    EXPECT_EQ(states(), (QList<bool>{true, false}));
    send(QEvent::DragEnter, local);
    send(QEvent::Drop, local);
    // A drop ends the drag without a leave event, so the drop itself has to switch the highlight
    // off.
    EXPECT_EQ(states(), (QList<bool>{true, false, true, false}));
    send(QEvent::DragLeave, {}); // already off
    EXPECT_EQ(active.count(), 4);
}

} // namespace

// The keys are built from the host's own list of reasons, so a reason added to that list without a
// text in the catalog fails here instead of reaching the user as a bare key.
TEST(HostCommandsMisc, EveryHostFailureHasItsTextInTheCatalog) {
    QStringList keys;
    for (const QString& reason : norv::host::hostErrorReasons())
        keys << QStringLiteral("error.") + reason;
    // The causes have their own key prefix because their texts are put into the failure texts,
    // after the reason.
    for (const QString& cause : {norv::host::host_cause::noLauncher, norv::host::host_cause::launcherFailed})
        keys << QStringLiteral("error.cause.") + cause;
    keys << QStringLiteral("host.pickFilesTitle") << QStringLiteral("host.saveResultTitle")
         << QStringLiteral("host.extensionUnavailable");
    // The catalog tool has checked that every language holds every key of the Chinese dictionary.
    for (const QString& key : keys)
        EXPECT_TRUE(norv::app::catalogText(QStringLiteral("zh"), key).has_value()) << key.toStdString();
}

TEST(HostCommandsMisc, TheInterfaceLanguageWordsFailuresAndWhatSharesCarry) {
    // The window switches languages through the host: what the program words without a page of its
    // own follows (failures shown without a language, the titles and messages of its shares).
    DesktopHostCommands host;
    // The English words given here are not what the user sees. The shown text is chosen by the
    // reason and the language, which is why the same error reads in Chinese below.
    const norv::core::NorvShareError network = norv::core::reasonedError(
        QStringLiteral("unavailable"), norv::core::reason::network, QStringLiteral("network request failed"));
    host.setAppLocale(QStringLiteral("zh"));
    EXPECT_EQ(norv::app::interfaceLanguage(), QStringLiteral("zh"));
    EXPECT_EQ(norv::app::errorText(norv::app::interfaceLanguage(), network), QStringLiteral("网络请求失败"));
    EXPECT_EQ(norv::core::defaultShareWording()->text(norv::core::share_text::untitled),
              QStringLiteral("未命名分享"));
    // A tag with a region selects the texts of its language: "ja-JP" gives the Japanese ones. The
    // wording is fetched again after every change, so each check sees the language chosen just
    // before it.
    host.setAppLocale(QStringLiteral("ja-JP"));
    EXPECT_EQ(norv::core::defaultShareWording()->text(norv::core::share_text::untitled),
              QStringLiteral("無題の共有"));
    host.setAppLocale(QStringLiteral("en"));
    EXPECT_EQ(norv::core::defaultShareWording()->text(norv::core::share_text::untitled),
              QStringLiteral("Untitled share"));
}
