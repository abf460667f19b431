/* A shared object embedded in test model files. */
int zn_embed_answer(void) { return 42; }
