// Which library entry points this build of the run layer calls.
//
// An entry point that frame/entry_points.h declares but the library does not define yet stays
// out of the run layer's tables: set its switch to 1 once it lands in the library. A model that
// is off is reported as "not available in this build"; an agglomeration that is off is rejected
// when asked for, and the default start falls back to the Ward agglomeration (hceii_, hc1e_).
#ifndef ZELVAR_RUN_AVAILABLE_H
#define ZELVAR_RUN_AVAILABLE_H

// ---- the list: extend as entry points land ---------------------------------------------------
#define ZELVAR_RUN_HAVE_EEV 1     // meeev_, eseev_
#define ZELVAR_RUN_HAVE_VEV 1     // mevev_, esvev_
#define ZELVAR_RUN_HAVE_HCVVV 1   // hcvvv_
#define ZELVAR_RUN_HAVE_HC1V 1    // hc1v_
#define ZELVAR_RUN_HAVE_HCVII 1   // hcvii_
#define ZELVAR_RUN_HAVE_HCEEE 0   // hceee_
#define ZELVAR_RUN_HAVE_ZELVOL 1  // zelvol_
// -----------------------------------------------------------------------------------------------

#endif  // ZELVAR_RUN_AVAILABLE_H
