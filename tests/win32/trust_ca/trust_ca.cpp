// tavrix_trust_ca.exe PEM_FILE: puts the certificate of a test authority into the local machine's
// "Root" system store (HKLM\Software\Microsoft\SystemCertificates\Root), where Schannel and every
// program verifying through crypt32 find their trusted roots. Meant for a throwaway Wine prefix:
// the machine's own trust store outside the prefix is not touched. Exit code 0 once it is there.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrix_trust_ca PEM_FILE\n");
    return 64;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (pem.empty() || pem.size() > 64 * 1024) {
    std::fprintf(stderr, "tavrix_trust_ca: the certificate file is missing, empty or too large\n");
    return 1;
  }
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    std::fprintf(stderr, "tavrix_trust_ca: no PEM certificate in the file (error %lu)\n", ::GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "tavrix_trust_ca: cannot open the Root store (error %lu)\n", ::GetLastError());
    return 1;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "tavrix_trust_ca: cannot add the certificate (error %lu)\n", error);
    return 1;
  }
  return 0;
}
