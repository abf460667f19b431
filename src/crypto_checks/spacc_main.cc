// spacc_check: the die's crypto engine against OpenSSL (see spacc_check.h).
#include "spacc_check.h"

int main(int argc, char** argv) { return SpaccCheckMain(argc, argv); }
