// The bundle's executable: its classes become known when the host loads it.
void CantorPaneRegisterClasses();

namespace {
const bool kRegistered = (CantorPaneRegisterClasses(), true);
}
