/** @file
  Host build only: the entry hook of the functions the host build compiles
  with -finstrument-functions (see KitHostHooks.h). Each entry is passed to
  the platform through gKitHostHooks; exits are of no interest.

  Every image calls its own copy (module images bind their references
  to themselves); the hooks are not instrumented themselves.
**/

extern "C" {
#include <Base.h>
#include <Library/KitHostHooks.h>
}

#define KIT_HOST_INSTRUMENT_HOOK  __attribute__ ((no_instrument_function))

extern "C" {

KIT_HOST_INSTRUMENT_HOOK
void
__cyg_profile_func_enter (
  void  *Function,
  void  *CallSite
  )
{
  KIT_HOST_HOOKS  *Hooks;

  Hooks = gKitHostHooks;
  if ((Hooks != nullptr) && (Hooks->Revision >= KIT_HOST_HOOKS_REVISION_FUNCTION_ENTRY) &&
      (Hooks->FunctionEntered != nullptr))
  {
    Hooks->FunctionEntered (Function, CallSite);
  }
}

KIT_HOST_INSTRUMENT_HOOK
void
__cyg_profile_func_exit (
  void  *Function,
  void  *CallSite
  )
{
}

}  // extern "C"
