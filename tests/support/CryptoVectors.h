#pragma once
// Published block-cipher and MAC vectors, as hexadecimal text, shared by the
// card cryptography suites: NIST SP 800-38A F.2 (AES-CBC), RFC 4493 and
// SP 800-38B appendix D (AES-CMAC and the subkeys of the RFC key), the DES
// known answers of FIPS 81 / NBS and the SP 800-67 TDEA example. The 2TDEA
// values were computed with Python's cryptography package.
namespace testsupport::vectors {

// SP 800-38A F.2.1 / F.2.2 (AES-128), F.2.3 (AES-192), F.2.5 (AES-256).
inline constexpr const char* AES128_KEY = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr const char* AES192_KEY = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
inline constexpr const char* AES256_KEY = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline constexpr const char* SP38A_IV = "000102030405060708090a0b0c0d0e0f";
inline constexpr const char* SP38A_PLAIN = "6bc1bee22e409f96e93d7e117393172a"
                                           "ae2d8a571e03ac9c9eb76fac45af8e51"
                                           "30c81c46a35ce411e5fbc1191a0a52ef"
                                           "f69f2445df4f9b17ad2b417be66c3710";
inline constexpr const char* SP38A_CBC128 = "7649abac8119b246cee98e9b12e9197d"
                                            "5086cb9b507219ee95db113a917678b2"
                                            "73bed6b8e3c1743b7116e69e22229516"
                                            "3ff1caa1681fac09120eca307586e1a7";
inline constexpr const char* SP38A_CBC192_FIRST = "4f021db243bc633d7178183a9fa071e8";
inline constexpr const char* SP38A_CBC256_FIRST = "f58c4c04d6e5f1ba779eabfb5f7bfbd6";

// RFC 4493 section 4 (messages: the first 0, 16, 40 and 64 bytes of SP38A_PLAIN).
inline constexpr const char* CMAC128_EMPTY = "bb1d6929e95937287fa37d129b756746";
inline constexpr const char* CMAC128_16 = "070a16b46b4d4144f79bdd9dd04a287c";
inline constexpr const char* CMAC128_40 = "dfa66747de9ae63030ca32611497c827";
inline constexpr const char* CMAC128_64 = "51f0bebf7e3b9d92fc49741779363cfe";
inline constexpr const char* CMAC128_K1 = "fbeed618357133667c85e08f7236a8de";
inline constexpr const char* CMAC128_K2 = "f7ddac306ae266ccf90bc11ee46d513b";
// SP 800-38B appendix D.2 and D.3, empty message.
inline constexpr const char* CMAC192_EMPTY = "d17ddf46adaacde531cac483de7a9367";
inline constexpr const char* CMAC256_EMPTY = "028962f61b7bf89efc6b551f4667d983";

// DES and TDEA.
inline constexpr const char* DES_K1 = "0123456789ABCDEF";
inline constexpr const char* DES_K2 = "23456789ABCDEF01";
inline constexpr const char* DES_K3 = "456789ABCDEF0123";
inline constexpr const char* DES_PLAIN = "4E6F772069732074"; // "Now is t"
inline constexpr const char* DES_CIPHER = "3FA40E8A984D4815";
inline constexpr const char* DES_ZERO_CIPHER = "8CA64DE9C1B123A7"; // zero key, zero block
inline constexpr const char* TDEA_PLAIN_TEXT = "The qufck brown fox jump";
inline constexpr const char* TDEA3_ECB = "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900";
inline constexpr const char* TDEA2_ECB = "C44862F70CF2FBDC9077D0909FA91B884CABD61FC58E0CBB";
// CBC of TDEA_PLAIN_TEXT with IV F0E1D2C3B4A59687.
inline constexpr const char* TDEA_CBC_IV = "F0E1D2C3B4A59687";
inline constexpr const char* TDEA2_CBC = "972D1736CD05D61EC72CDD0DCDD4300CAD64E578B0D447E4";
inline constexpr const char* TDEA3_CBC = "AD7FF467A5FF0161AC76C53AB6E7DF516EB0807B06690F67";

} // namespace testsupport::vectors
