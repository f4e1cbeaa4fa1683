// Rules of the installation wizard's frame: its ten steps, how an entry of
// the step list looks and when a click on it goes back.

/** The steps in order: number and the message key of the title. */
export const WIZARD_STEPS = Object.freeze(
  [
    'prerequisitesCheck',
    'pythonSanityCheck',
    'selectTarget',
    'selectVersion',
    'selectMirror',
    'selectFeatures',
    'selectTools',
    'selectPath',
    'installationProgress',
    'installationComplete',
  ].map((name, index) => Object.freeze({ step: index + 1, titleKey: `wizardStep.steps.${name}` })),
)

/** The step that follows the installation: the list is locked from here on. */
export const INSTALLATION_STEP = 9
export const COMPLETION_STEP = 10

/** How the entry of `step` is drawn while the wizard is at `current`. */
export function stepEntryState(step, current) {
  return {
    active: step === current,
    completed: step < current,
    disabled: current >= INSTALLATION_STEP,
    clickable: step < current && current < COMPLETION_STEP,
  }
}

/** A click on `step` goes back only to an earlier step, and only before the installation. */
export function canGoBackTo(step, current) {
  return step < current && current < INSTALLATION_STEP
}

/** Share of the prerequisites present, in whole percent rounded up; 0 for an empty list. */
export function prerequisitesPercentage(total, missingCount) {
  if (!total) return 0
  const present = Math.max(0, total - missingCount)
  return Math.ceil((present / total) * 100)
}
