#pragma once
// File contents: ranged upload sources and in-memory byte buffers.
#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace norv::core {

// A ranged byte source: the content is read only when and as far as it is needed.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    virtual std::int64_t size() const = 0;
    virtual QString mime() const = 0;
    virtual QString name() const = 0;
    // The bytes of the half-open range [start, end). Failures are NorvShareError.
    virtual QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) = 0;
};
using UploadSourcePtr = std::shared_ptr<UploadSource>;

// An in-memory buffer seen as an upload source; reads return copies of the range.
class BufferSource final : public UploadSource {
public:
    BufferSource(QByteArray bytes, QString mime, QString name);
    std::int64_t size() const override { return m_bytes.size(); }
    QString mime() const override { return m_mime; }
    QString name() const override { return m_name; }
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override;
    const QByteArray& bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    QString m_mime;
    QString m_name;
};

// A file on disk. The size is read when the source is made; each read opens the file,
// reads the range off the UI thread and closes it, so a file is never held whole.
class FileSource final : public UploadSource {
public:
    // Throws NorvShareError when the path is empty, not a regular file, cannot be opened for reading,
    // or reports a size of 0 while it has content (files of /proc): checked before anything is sent.
    static std::shared_ptr<FileSource> open(const QString& path, const QString& mime = QString(),
                                            const QString& name = QString());
    FileSource(QString path, std::int64_t size, QString mime, QString name);
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return m_mime; }
    QString name() const override { return m_name; }
    const QString& path() const { return m_path; }
    // Reads past the end yield the bytes up to the end (or none); a file that shrank
    // below the requested range fails the read.
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override;
    // The same read, synchronously, for work that already runs off the UI thread.
    static QByteArray readRange(const QString& path, std::int64_t start, std::int64_t end);

private:
    QString m_path;
    std::int64_t m_size;
    QString m_mime;
    QString m_name;
};

// Several sources read as one: ranged reads are mapped onto the parts they cover.
class ConcatSource final : public UploadSource {
public:
    ConcatSource(std::vector<UploadSourcePtr> parts, QString mime = QString(), QString name = QString());
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return m_mime; }
    QString name() const override { return m_name; }
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override;
    const std::vector<UploadSourcePtr>& parts() const { return m_parts; }

private:
    std::vector<UploadSourcePtr> m_parts;
    std::vector<std::int64_t> m_offsets; // start of each part
    std::int64_t m_size = 0;
    QString m_mime;
    QString m_name;
};

// The content of a file input: a buffer or an upload source. A default-constructed
// content is neither and is refused wherever it is used.
class Content {
public:
    Content() = default;
    Content(QByteArray bytes) : m_value(std::move(bytes)) {}
    Content(UploadSourcePtr source) : m_value(std::move(source)) {}

    bool isBuffer() const { return std::holds_alternative<QByteArray>(m_value); }
    bool isSource() const { return std::holds_alternative<UploadSourcePtr>(m_value) && source() != nullptr; }
    bool isValid() const { return isBuffer() || isSource(); }
    const QByteArray& buffer() const { return std::get<QByteArray>(m_value); }
    const UploadSourcePtr& source() const { return std::get<UploadSourcePtr>(m_value); }

private:
    std::variant<std::monostate, QByteArray, UploadSourcePtr> m_value;
};

// The failure of a read that got fewer bytes than the source promised (the file changed meanwhile).
class NorvShareError;
NorvShareError sizeChangedError(const QString& name, const QString& detail);

std::int64_t contentSize(const Content& content);
QCoro::Task<QByteArray> contentBytes(Content content);
UploadSourcePtr contentSource(const Content& content, const QString& mime, const QString& name);
QCoro::Task<QByteArray> contentToPersistable(Content content);

} // namespace norv::core
