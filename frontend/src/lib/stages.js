// Stage names of the "installation-progress" event and where each screen
// that follows an installation places them in its list of steps.

/** Shown when a screen would start an installation while the backend runs one already. */
export const ALREADY_RUNNING = 'An installation is already in progress'

/** Stage list of the installation progress screen: message key and the stage that enters it. */
export const PROGRESS_STEP_KEYS = Object.freeze([
  'check',
  'prerequisites',
  'download',
  'submodules',
  'tools',
  'python',
  'configure',
  'complete',
])

/**
 * Step of the installation progress screen for an event; follows the latest
 * event, so it may move backwards. A download up to 10 % is the clone, above
 * it the submodules. Stages that enter no step keep `current`.
 */
export function progressStepIndex(stage, percentage, current) {
  switch (stage) {
    case 'checking':
      return 0
    case 'prerequisites':
      return 1
    case 'download':
      return (percentage ?? 0) > 10 ? 3 : 2
    case 'extract':
      return 3
    case 'tools':
      return 4
    case 'python':
      return 5
    case 'configure':
      return 6
    case 'complete':
      return 7
    default:
      return current
  }
}

/** Steps of the offline installation, in order (keys under offlineInstaller.installation.steps). */
export const OFFLINE_STEP_KEYS = Object.freeze([
  'check',
  'extract',
  'prerequisites',
  'install',
  'tools',
  'python',
  'configure',
  'complete',
])

const OFFLINE_STAGE_INDEX = Object.freeze({
  checking: 0,
  extract: 1,
  prerequisites: 2,
  download: 3,
  tools: 4,
  python: 5,
  configure: 6,
  complete: 7,
})

/** Step of the offline installation for a stage; may move backwards, unknown stages keep `current`. */
export function offlineStepIndex(stage, current) {
  return Object.hasOwn(OFFLINE_STAGE_INDEX, stage) ? OFFLINE_STAGE_INDEX[stage] : current
}

/** Steps of the one-click setup (keys under simpleSetup.installation.steps). */
export const SIMPLE_STEP_KEYS = Object.freeze([
  'check',
  'prerequisites',
  'download',
  'extract',
  'tools',
  'python',
  'configure',
  'complete',
])

const SIMPLE_STAGE_INDEX = Object.freeze({
  checking: 0,
  prerequisites: 1,
  download: 2,
  extract: 3,
  tools: 4,
  python: 5,
  configure: 6,
  complete: 7,
})

/**
 * Heading step of the one-click setup: never moves back. A download above
 * 10 % sets step 3 with the download step's title. Returns { step, titleKey }
 * where titleKey names the step whose title becomes the heading, or null when
 * the event changes nothing.
 */
export function simpleHeadingStep(stage, percentage, current) {
  if (stage === 'download' && (percentage ?? 0) > 10) return { step: 3, titleKey: 'download' }
  if (!Object.hasOwn(SIMPLE_STAGE_INDEX, stage)) return null
  const index = SIMPLE_STAGE_INDEX[stage]
  if (index < current) return null
  return { step: index, titleKey: SIMPLE_STEP_KEYS[index] }
}

const GLOBAL_STAGE = Object.freeze({
  checking: [0, 'inProgress'],
  prerequisites: [1, 'inProgress'],
  download: [2, 'inProgress'],
  extract: [3, 'inProgress'],
  tools: [4, 'inProgress'],
  python: [5, 'inProgress'],
  configure: [6, 'inProgress'],
  complete: [7, 'completed'],
  error: [null, 'failed'],
})

/**
 * Status and step of the progress panel for a stage: { status, step } where
 * step is null when the stage keeps it; null for a stage that changes nothing.
 */
export function globalProgressStage(stage) {
  if (!Object.hasOwn(GLOBAL_STAGE, stage)) return null
  const [step, status] = GLOBAL_STAGE[stage]
  return { step, status }
}
