/** The prerequisites status record of a `check_prerequisites_detailed` answer. */
export function prerequisitesStatusFrom(result) {
  const r = result ?? {}
  return {
    allOk: r.all_ok === true,
    missing: Array.isArray(r.missing) ? r.missing : [],
    canVerify: r.can_verify !== false,
    shellFailed: r.shell_failed === true,
  }
}

/** The status recorded when the check itself failed: it could not verify. */
export const UNVERIFIED_PREREQUISITES = Object.freeze({
  allOk: false,
  missing: [],
  canVerify: false,
  shellFailed: false,
})

/**
 * The status of a completed check of the app store: the running check's
 * answer when one runs, the stored one when a check has completed, else a
 * new check's.
 */
export async function completedPrerequisitesStatus(app) {
  if (!app.prerequisitesChecking && app.prerequisitesLastChecked !== null) return app.prerequisitesStatus
  return app.checkPrerequisites()
}
