#include "app/app.hpp"

int main(int argc, char** argv) { tv::app::run(argc, argv); }
