#include "client/shell/my_app.h"

wxIMPLEMENT_APP(MyApp);
