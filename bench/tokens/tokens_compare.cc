// Seal + open round trips per second: our cursors (deterministic, with the instance check) and
// action callback tokens (randomised), each a Protocol Buffers message sealed and written as
// hexadecimal, against raw libgcrypt AES-128-GCM-SIV sealing and opening the same encoded
// plaintexts with a fresh context per operation (the limit our sealing builds on), and OpenSSL's
// AES-128-GCM on the same sizes (reported only: another cipher).
//
//   tokens_compare [round trips per run]
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keybroker/broker.h"
#include "keybroker/tokens.h"
#include "pb/actions.pb.h"
#include "pb/cursor.pb.h"
#include "pb/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorva;

constexpr int kRounds = 5;
size_t g_sink = 0;  // read at exit, so the work is kept

template <typename F>
double best_rate(int n, F&& f) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) f(i);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, n / secs);
  }
  return best;
}

void gcm_siv_round_trip(const unsigned char* key, const std::string& plain, bool random_nonce) {
  unsigned char nonce[12] = {0};
  if (random_nonce) RAND_bytes(nonce, sizeof nonce);
  const unsigned char aad = 7;
  std::string sealed(plain.size() + 16, '\0');
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM_SIV, 0);
  gcry_cipher_setkey(h, key, 16);
  gcry_cipher_setiv(h, nonce, 12);
  gcry_cipher_authenticate(h, &aad, 1);
  gcry_cipher_final(h);
  gcry_cipher_encrypt(h, sealed.data(), plain.size(), plain.data(), plain.size());
  gcry_cipher_gettag(h, sealed.data() + plain.size(), 16);
  gcry_cipher_close(h);
  std::string opened(plain.size(), '\0');
  gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM_SIV, 0);
  gcry_cipher_setkey(h, key, 16);
  gcry_cipher_setiv(h, nonce, 12);
  gcry_cipher_authenticate(h, &aad, 1);
  gcry_cipher_set_decryption_tag(h, sealed.data() + plain.size(), 16);
  gcry_cipher_final(h);
  if (gcry_cipher_decrypt(h, opened.data(), plain.size(), sealed.data(), plain.size()) != 0) {
    std::abort();
  }
  gcry_cipher_close(h);
  g_sink += opened.size();
}

void gcm_round_trip(const unsigned char* key, const std::string& plain) {
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  const unsigned char aad = 7;
  std::string sealed(plain.size() + 16, '\0');
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(c, nullptr, &len, &aad, 1);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  std::string opened(plain.size(), '\0');
  c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_DecryptUpdate(c, nullptr, &len, &aad, 1);
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(opened.data()), &len,
                    reinterpret_cast<const unsigned char*>(sealed.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size());
  if (EVP_DecryptFinal_ex(c, nullptr, &len) != 1) std::abort();
  EVP_CIPHER_CTX_free(c);
  g_sink += opened.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const keybroker::KeyBroker broker("app", keybroker::Secret::try_from(std::string(64, '7')));
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // A cursor after a 40-byte index key with a 32-byte fingerprint.
  const common::query::Cursor cursor{
      common::interval::CursorPosition::after(
          common::interval::BinaryKey(std::vector<uint8_t>(40, 0x5a))),
      std::vector<uint8_t>(32, 0x11)};
  quorva_cursor::InstanceCursor cursor_proto;
  cursor_proto.set_instance_name("app");
  cursor_proto.mutable_after()->set_values(std::string(40, '\x5a'));
  cursor_proto.set_query_fingerprint(std::string(32, '\x11'));
  const std::string cursor_plain = pb::encode(cursor_proto);

  quorva_actions::ActionCallbackToken action;
  action.set_issued_s(1'800'000'000);
  action.set_component_id("k57a9ms1v0nbxp3ctvq8gw1rfn6yj2tq");
  const std::string action_plain = pb::encode(action);
  const keybroker::Encryptor& callbacks = broker.action_callback_encryptor();

  const double ours_cursor = best_rate(n, [&](int) {
    g_sink += broker.decrypt_cursor(broker.encrypt_cursor(cursor)).query_fingerprint.size();
  });
  const double peer_cursor =
      best_rate(n, [&](int) { gcm_siv_round_trip(key, cursor_plain, false); });
  const double ours_action = best_rate(n, [&](int) {
    g_sink += callbacks
                  .decrypt_proto<quorva_actions::ActionCallbackToken>(
                      keybroker::kActionCallbackVersion,
                      callbacks.encrypt_proto(keybroker::kActionCallbackVersion, action))
                  .issued_s();
  });
  const double peer_action =
      best_rate(n, [&](int) { gcm_siv_round_trip(key, action_plain, true); });
  const double gcm_cursor = best_rate(n, [&](int) { gcm_round_trip(key, cursor_plain); });
  const double gcm_action = best_rate(n, [&](int) { gcm_round_trip(key, action_plain); });

  std::printf("plaintexts: cursor %zu bytes, action token %zu bytes; %d round trips, best of %d\n",
              cursor_plain.size(), action_plain.size(), n, kRounds);
  std::printf(
      "tokens cursor vs OpenSSL AES-128-GCM: ours %.0f, peer %.0f, ratio %.2f (round trips/s, "
      "higher is better)\n",
      ours_cursor, gcm_cursor, ours_cursor / gcm_cursor);
  std::printf(
      "tokens action vs OpenSSL AES-128-GCM: ours %.0f, peer %.0f, ratio %.2f (round trips/s, "
      "higher is better)\n",
      ours_action, gcm_action, ours_action / gcm_action);
  std::printf(
      "tokens cursor vs libgcrypt GCM-SIV: ours %.0f, peer %.0f, ratio %.2f (round trips/s, higher "
      "is better)\n",
      ours_cursor, peer_cursor, ours_cursor / peer_cursor);
  std::printf(
      "tokens action vs libgcrypt GCM-SIV: ours %.0f, peer %.0f, ratio %.2f (round trips/s, higher "
      "is better)\n",
      ours_action, peer_action, ours_action / peer_action);
  return g_sink == 0 ? 1 : 0;
}
