// Private keys from a file or from their text, told apart from wrong pass phrases and non-keys.
#include "session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel_tunnel {

namespace {

constexpr std::size_t max_key_file = 1 << 20;

const char* error_text(int err) noexcept
{
    return strerrordesc_np(err) ? strerrordesc_np(err) : "error";
}

// The whole file, into a buffer sized from the file itself. Should the file grow while it is read,
// the text moves to a larger block by hand, so that no block is given back holding key text.
bool read_file(const char* path, std::string& data, KeyResult& result) noexcept
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.problem = errno == ENOENT ? KeyProblem::no_file : KeyProblem::unreadable;
        result.detail = error_text(errno);
        return false;
    }
    struct stat st;
    std::size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // a byte to spare, so that meeting the end takes no larger block; never small enough for the
    // string to keep its text inside the object, where no wipe would reach a moved copy
    data.assign(std::clamp<std::size_t>(size + 1, 4096, max_key_file), '\0');
    std::size_t len = 0;
    for (;;) {
        if (len == data.size()) {
            if (len >= max_key_file) {
                break;
            }
            std::string larger(std::min(2 * len, max_key_file), '\0');
            memcpy(larger.data(), data.data(), len);
            wipe(data);
            data.swap(larger);
        }
        ssize_t n = read(fd, data.data() + len, data.size() - len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.problem = KeyProblem::unreadable;
            result.detail = error_text(errno);
            close(fd);
            wipe(data);
            return false;
        }
        if (n == 0) {
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    close(fd);
    data.resize(len);  // shrinking keeps the block
    return true;
}

// The body between the armour lines of the first block whose BEGIN line holds `label`.
bool armoured_body(const std::string& text, const char* label, std::string& body) noexcept
{
    std::size_t begin = text.find(label);
    if (begin == std::string::npos) {
        return false;
    }
    std::size_t start = text.find('\n', begin);
    std::size_t end = text.find("-----END ", begin);
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return false;
    }
    body.assign(text, start + 1, end - start - 1);
    return true;
}

// Whether the key needs a pass phrase, read from the format itself; -1 when it is no key we know.
int is_encrypted(const std::string& text) noexcept
{
    std::string body;
    if (armoured_body(text, "-----BEGIN OPENSSH PRIVATE KEY-----", body)) {
        std::string raw;
        bool ok = base64_decode(body.data(), body.size(), raw);
        wipe(body);
        static const char magic[] = "openssh-key-v1";
        if (!ok || raw.size() < sizeof magic + 4 || memcmp(raw.data(), magic, sizeof magic) != 0) {
            wipe(raw);
            return -1;
        }
        auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + sizeof magic;
        std::size_t n = wire_length(p);
        int encrypted = -1;
        if (n <= raw.size() - sizeof magic - 4) {
            encrypted = !(n == 4 && memcmp(p + 4, "none", 4) == 0);
        }
        wipe(raw);
        return encrypted;
    }
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
        return 1;
    }
    if (text.find("PRIVATE KEY-----") != std::string::npos) {
        return text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    }
    return -1;
}

bool supported(ssh_key key) noexcept
{
    switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_ED25519:
        return true;
    default:
        return false;
    }
}

}  // namespace

KeyResult load_key(const char* path, const std::string* text, const std::string* passphrase) noexcept
{
    KeyResult result;
    std::string data;
    if (path && !read_file(path, data, result)) {
        return result;
    }
    const std::string& source = path ? data : *text;
    int encrypted = is_encrypted(source);
    bool have_pass = passphrase && !passphrase->empty();
    if (encrypted < 0) {
        result.problem = KeyProblem::not_a_key;
    }
    else if (encrypted && !have_pass) {
        result.problem = KeyProblem::encrypted;
    }
    else {
        // a pass phrase given for a plain key is not used
        const char* pass = encrypted ? passphrase->c_str() : nullptr;
        if (ssh_pki_import_privkey_base64(source.c_str(), pass, nullptr, nullptr, &result.key) != SSH_OK) {
            result.key = nullptr;
            result.problem = encrypted ? KeyProblem::bad_passphrase : KeyProblem::not_a_key;
        }
        else if (!supported(result.key)) {
            result.problem = KeyProblem::unsupported;
            const char* name = ssh_key_type_to_char(ssh_key_type(result.key));
            result.detail = name ? name : "unknown";
            ssh_key_free(result.key);
            result.key = nullptr;
        }
    }
    wipe(data);
    return result;
}

}  // namespace ostrel_tunnel
