// The program that layer_check links each library into whole, with only the libraries it depends
// on: it does nothing, and it links only when the library calls nothing outside them.
int main() {
  return 0;
}
