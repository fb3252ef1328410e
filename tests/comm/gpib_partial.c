/* A GPIB library with only ibdev: binding the rest must fail. */
int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
  (void)board; (void)pad; (void)sad; (void)tmo; (void)eot; (void)eos;
  return 1;
}
