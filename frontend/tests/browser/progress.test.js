// The installation progress screen in Chromium with the bridge stand-in:
// a run with its plan, progress and log events, and a repair asked for on
// the dashboard.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { afterSplash, callsOf, linuxMachine, openPage, pageUnderTest, screenshot } from './harness.js'

const site = pageUnderTest()

const fixtures = linuxMachine.replace(
  /}$/,
  `  get_settings: { path: '/home/user/.ombrix', tarvik_versions: ['v5.4', 'v5.3'] },
  is_installing: false,
  track_event_command: null,
  start_installation: () => new Promise((resolve) => (window.__endRun = resolve)),
  fix_installation: () => new Promise((resolve, reject) => ((window.__endRepair = resolve), (window.__failRepair = reject))),
  get_installed_versions: [{ id: 'inst-7', name: 'v5.4 <b>work</b>', path: '/opt/tarvik/v5.4', activationScript: '/opt/tarvik/activate.sh' }],
}`,
)

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__RUX_IPC__.emit(e, p), [event, payload])
const progress = (page, stage, percentage, extra = {}) =>
  emit(page, 'installation-progress', { stage, percentage, message: '', detail: null, version: null, ...extra })
// Changes the address by hand, as a user may while a run goes on, and waits
// until the router has dealt with it: either it put the address back
// (refused) or the other screen is drawn (taken).
async function tryToLeave(page, hash) {
  const at = await page.evaluate(() => location.hash)
  await page.evaluate((h) => (location.hash = h), hash)
  await page.waitForFunction(
    (back) => location.hash === back || !document.querySelector('[data-id="screen-SimpleInstallatioProgressWrapper"]'),
    at,
  )
}
// Waits until the progress screen's start-up has asked whether a run goes
// on (`before` such questions were asked until now): by then it has decided
// whether to start a repair, and a repair it started has been called for.
const startupDecided = (page, before) =>
  page.waitForFunction((n) => window.__RUX_IPC__.callsOf('is_installing').length > n, before)
const stepStates = (page) =>
  page.$$eval('[data-id^="step-item-"]', (items) => items.map((item) => item.getAttribute('data-state')))

describe('installation progress', () => {
  it('follows a run with its plan, progress and log, refuses navigation while it runs and ends in the summary', async () => {
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await page.goto(`${site.url}#/installation-progress`)
    await afterSplash(page)
    await page.waitForSelector('[data-id="idle-version-v5.3"]')
    await screenshot(page, 'installation-progress-idle-1200')

    await page.click('[data-id="start-installation-button"]')
    await page.waitForFunction(() => window.__endRun)
    const started = await callsOf(page, 'track_event_command')
    assert.deepEqual(started.map((c) => c.args), [{ name: 'GUI wizard installation started' }])

    await emit(page, 'installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: null })
    await emit(page, 'installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: 0 })
    await progress(page, 'download', 10, { message: 'Cloning VESK-TARVIK v5.4', detail: 'objects 120/800', version: 'v5.4' })
    await page.waitForFunction(() => document.querySelector('[data-id="activity-status"]').textContent === 'Cloning VESK-TARVIK v5.4')
    assert.equal((await stepStates(page))[2], 'active')
    await progress(page, 'download', 11, { message: 'Fetching submodules', version: 'v5.4' })
    await page.waitForFunction(() => document.querySelector('[data-id="step-item-3"]').dataset.state === 'active')
    for (const [level, message] of [
      ['info', 'Cloning into /home/user/.ombrix/v5.4'],
      ['warning', 'Submodule components/bt is large'],
      ['info', 'WARN: slow mirror'],
      ['success', 'Submodules fetched'],
      ['error', 'Tool openocd: checksum retry'],
      ['info', '<img src=x onerror=alert(1)>'],
    ])
      await emit(page, 'log-message', { level, message, timestamp: '2026-12-15T10:00:00+00:00' })
    await page.click('[data-id="installation-log"] .n-collapse-item__header-main')
    await page.waitForSelector('.log-entry')
    assert.equal(await page.locator('[data-id="log-count"]').textContent(), '(6 entries)')
    assert.equal(await page.locator('.log-entry').first().textContent(), '<img src=x onerror=alert(1)>')
    assert.equal(await page.locator('.log-container img').count(), 0)
    assert.equal(await page.locator('[data-id="plan-version-0"]').getAttribute('data-state'), 'active')
    await page.waitForTimeout(300)
    await screenshot(page, 'installation-progress-running-1200')

    // The navigation lock: neither the header's brand nor an address change leaves.
    await page.click('[data-id="header-brand"]')
    await tryToLeave(page, '#/version-management')
    assert.ok(await page.locator('[data-id="running-state"]').isVisible())
    assert.equal(await page.evaluate(() => location.hash), '#/installation-progress')

    await progress(page, 'configure', 45, { version: 'v5.4' })
    await emit(page, 'installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: 1 })
    await progress(page, 'download', 45, { version: 'v5.3' })
    await emit(page, 'log-message', { level: 'success', message: 'VESK-TARVIK v5.3 installed at: /opt/tarvik/v5.3' })
    await progress(page, 'complete', 90, { message: 'v5.3 installed', version: 'v5.3' })
    // The installation is not recorded yet: the run and its lock go on.
    await page.waitForFunction(() => document.querySelector('[data-id="activity-status"]').textContent === 'v5.3 installed')
    assert.ok(await page.locator('[data-id="running-state"]').isVisible())
    await tryToLeave(page, '#/version-management')
    assert.ok(await page.locator('[data-id="running-state"]').isVisible())
    assert.equal(await page.evaluate(() => location.hash), '#/installation-progress')
    await progress(page, 'configure', 93, { message: 'Configuration saved' })
    await progress(page, 'complete', 100, { message: 'Installation complete' })
    await page.waitForSelector('[data-id="complete-button"]')
    assert.equal(await page.locator('[data-id="summary-versions"]').textContent(), 'Installed Versions: v5.4, v5.3')
    assert.equal(await page.locator('[data-id="summary-path"]').textContent(), 'Installation Path: /opt/tarvik/v5.3')
    await page.evaluate(() => window.__endRun())
    const succeeded = (await callsOf(page, 'track_event_command')).filter((c) => c.args.name === 'GUI wizard installation succeeded')
    assert.equal(succeeded.length, 1)
    await screenshot(page, 'installation-progress-finished-1200')

    await page.click('[data-id="complete-button"]')
    await page.waitForSelector('[data-id="screen-Welcome"]')
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })

  it('repairs an installation once for the dashboard\'s confirmation and shows a failure with a way back', async () => {
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await page.goto(`${site.url}#/version-management`)
    await afterSplash(page)
    await page.click('[data-id="fix-version-button-inst-7"]')
    await page.click('.n-dialog__action .n-button:has-text("Reinstall")')
    await page.waitForFunction(() => window.__failRepair)
    const calls = await page.evaluate(() => window.__RUX_IPC__.calls.map((c) => c.command))
    assert.ok(calls.lastIndexOf('plugin:event|listen') < calls.indexOf('fix_installation'))
    assert.deepEqual((await callsOf(page, 'fix_installation')).map((c) => c.args), [{ id: 'inst-7' }])
    assert.equal(await page.locator('[data-id="activity-status"]').textContent(), 'Repairing VESK-TARVIK Installation: v5.4 <b>work</b>...')
    await progress(page, 'tools', 55, { message: 'Installing tools' })
    await progress(page, 'error', 0, { message: 'Tool archive checksum mismatch', detail: 'openocd' })
    await page.evaluate(() => window.__failRepair('Repair of v5.4 failed: Tool archive checksum mismatch'))
    await page.waitForSelector('[data-id="error-panel"]')
    assert.equal(await page.locator('[data-id="error-title"]').textContent(), 'Error during repair progress:')
    assert.match(await page.locator('[data-id="error-message-text"]').textContent(), /^Repair of v5.4 failed/)
    await screenshot(page, 'installation-progress-repair-failed-1200')
    await page.click('[data-id="go-back-button"]')
    await page.waitForSelector('[data-id="screen-Welcome"]')

    // Back at the repair's history entry, and reloaded there: shown, not started again.
    const asked = (await callsOf(page, 'is_installing')).length
    await page.goBack()
    await page.waitForSelector('[data-id="fix-notice"]')
    await startupDecided(page, asked)
    assert.equal((await callsOf(page, 'fix_installation')).length, 1, 'going back started no second repair')
    await page.reload()
    await afterSplash(page)
    await page.waitForSelector('[data-id="fix-notice"]')
    await startupDecided(page, 0)
    assert.equal((await callsOf(page, 'fix_installation')).length, 0, 'the reloaded page started no repair')
    assert.match(decodeURIComponent(page.url()), /mode=fix&id=inst-7/)
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })
})
