// spacc_check: compares the die's crypto engine (kernel crypto sockets) with
// OpenSSL for one mode and one data length per run.
#ifndef ZN_CRYPTO_CHECKS_SPACC_CHECK_H_
#define ZN_CRYPTO_CHECKS_SPACC_CHECK_H_

// The whole program: arguments as main receives them; the exit status. 0 when
// every comparison passed; -1 for a usage error, a test that was refused or
// could not run (a length out of range, XTS above one piece or with the efuse
// key, an allocation), an engine that cannot be reached, a zero-copy run
// where the platform cannot splice, or any failed comparison (which is also
// printed and appended to "err_log.txt").
int SpaccCheckMain(int argc, char** argv);

#endif  // ZN_CRYPTO_CHECKS_SPACC_CHECK_H_
