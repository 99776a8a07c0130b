/*
 * Makes an Ed25519 key pair with libsodium on construction and signs messages with its secret
 * half, so that a test needs no key file.
 */
#include "tests/update/testsigner.h"

#include <sodium.h>

#include <stdexcept>

namespace tb::test {

TestSigner::TestSigner()
    : publicHalf(crypto_sign_PUBLICKEYBYTES, '\0'), secretHalf(crypto_sign_SECRETKEYBYTES, '\0')
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure and a second signer in one process works.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicHalf.data()),
                        reinterpret_cast<unsigned char*>(secretHalf.data()));
}

QByteArray TestSigner::sign(const QByteArray& message) const
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(secretHalf.constData()));
    return signature;
}

} // namespace tb::test
