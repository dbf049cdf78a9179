// The exit choices of every em and me entry point, kEm<Model> and kMe<Model> after the entry
// point they serve (kEmVev: emvev_). Each is defined, with the reasons for its values, beside
// its entry point's shim in the file named; it is declared here for the public fits
// (public_fit.cpp), which run the same control and must give the entry points' results bit for
// bit, so there is one definition of each.
#ifndef ZELVAR_MODELS_CHOICES_H
#define ZELVAR_MODELS_CHOICES_H

#include "engine/iteration.h"

namespace zelvar::models {

extern const engine::EmChoices kEm1e;   // em1e_ (univariate_entry.cpp)
extern const engine::MeChoices kMe1e;   // me1e_ (univariate_entry.cpp)
extern const engine::EmChoices kEm1v;   // em1v_ (univariate_entry.cpp)
extern const engine::MeChoices kMe1v;   // me1v_ (univariate_entry.cpp)
extern const engine::EmChoices kEmEii;  // emeii_ (spherical_entry.cpp)
extern const engine::MeChoices kMeEii;  // meeii_ (spherical_entry.cpp)
extern const engine::EmChoices kEmVii;  // emvii_ (spherical_entry.cpp)
extern const engine::MeChoices kMeVii;  // mevii_ (spherical_entry.cpp)
extern const engine::EmChoices kEmEei;  // emeei_ (eei_vvi_entry.cpp)
extern const engine::MeChoices kMeEei;  // meeei_ (eei_vvi_entry.cpp)
extern const engine::EmChoices kEmVvi;  // emvvi_ (eei_vvi_entry.cpp)
extern const engine::MeChoices kMeVvi;  // mevvi_ (eei_vvi_entry.cpp)
extern const engine::EmChoices kEmEvi;  // emevi_ (evi_entry.cpp)
extern const engine::MeChoices kMeEvi;  // meevi_ (evi_entry.cpp)
extern const engine::EmChoices kEmVei;  // emvei_ (vei_entry.cpp)
extern const engine::MeChoices kMeVei;  // mevei_ (vei_entry.cpp)
extern const engine::EmChoices kEmEee;  // emeee_ (eee_entry.cpp)
extern const engine::MeChoices kMeEee;  // meeee_ (eee_entry.cpp)
extern const engine::EmChoices kEmVvv;  // emvvv_ (vvv_entry.cpp)
extern const engine::MeChoices kMeVvv;  // mevvv_ (vvv_entry.cpp)
extern const engine::EmChoices kEmEev;  // emeev_ (eev_entry.cpp)
extern const engine::MeChoices kMeEev;  // meeev_ (eev_entry.cpp)
extern const engine::EmChoices kEmVev;  // emvev_ (vev_entry.cpp)
extern const engine::MeChoices kMeVev;  // mevev_ (vev_entry.cpp)

}  // namespace zelvar::models

#endif  // ZELVAR_MODELS_CHOICES_H
