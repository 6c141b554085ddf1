#pragma once
#include <QString>

namespace norv::core {

QString guessMimeFromName(const QString& name);
// "image", "audio", "video" or "file".
QString classifyMime(const QString& mime);
QString resolveMime(const QString& name, const QString& mime);
// The document endpoint accepts exactly these 35 types.
bool isDocMimeAllowed(const QString& mime);
const QStringList& docMimeAllowList();

} // namespace norv::core
