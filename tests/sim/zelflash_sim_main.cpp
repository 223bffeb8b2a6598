// Placeholder: the simulated board's update runner is being written.
int main() {
  return 0;
}
