// Base64 encoder and decoder filters (RFC 4648 with the standard alphabet, or
// a caller's alphabet of 64 digits and a pad character). Each filter has its
// own mutex around read, write and end, so one thread may write while another
// drains the output.
#pragma once
#include "support/io/filter.h"

// "A-Za-z0-9+/" and "=" as pad character.
extern const char kBase64StandardAlphabet[];

// 0 when text is 65 characters with none twice; else EINVAL, -1.
int base64_check_alphabet(const char* text);
// NULL alphabet: the standard one. NULL on a bad alphabet or no memory.
Filter* base64_encoder_create(const char* alphabet);
// strict: a byte outside the alphabet and its pad character fails the write
// with EINVAL (else such bytes, line breaks for instance, are skipped).
Filter* base64_decoder_create(const char* alphabet, int strict);
