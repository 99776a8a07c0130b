#pragma once

#include <QByteArray>

namespace tb::test {

// A fresh Ed25519 key pair for one test, so that manifests can be signed
// the way a release is.
class TestSigner
{
public:
    TestSigner();

    QByteArray publicKey() const { return publicHalf; }
    QByteArray sign(const QByteArray& message) const;

private:
    QByteArray publicHalf;
    QByteArray secretHalf;
};

} // namespace tb::test
