#pragma once
// Identifiers from the system's secure random source. Without one, generation fails:
// nothing is ever drawn from a weaker source.
#include <QByteArray>
#include <QString>

namespace norv::core {

inline constexpr char kIdAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Fills a buffer with secure random bytes; throws NorvShareError("internal") when no source is available.
QByteArray secureRandomBytes(int count);
QString randomId(int length = 16);
QString newClientItemId();
QString newUuid();

} // namespace norv::core
