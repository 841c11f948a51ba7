// quorva-backend: the server binary.
#include "local_backend/main_server.h"

int main(int argc, char** argv) { return quorva::local_backend::backend_main(argc, argv); }
