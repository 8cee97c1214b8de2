// The MD5 digest a stream stores of its input PCM, by libcrypto.
#include <openssl/evp.h>

#include "wavpack_writer.h"

namespace wvw {

std::optional<Md5Digest> md5_digest(const Bytes &bytes)
{
    Md5Digest digest{};
    unsigned int size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace wvw
