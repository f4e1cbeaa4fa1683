// The one-click setup screen in Chromium with the bridge stand-in: a run
// from the ready card with its estimate to the completion card, and its
// error cards (missing prerequisites, an unverifiable check that is
// skipped, a failed installation).
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { afterSplash, callsOf, linuxMachine, openPage, pageUnderTest, screenshot } from './harness.js'

const site = pageUnderTest()

const withFixtures = (extra) => linuxMachine.replace(/}$/, `${extra}\n}`)
const setup = (extra = '') =>
  withFixtures(`
  python_sanity_check: [{ display_name: 'Python version', passed: true, hint: '' }, { display_name: 'pip', passed: true, hint: '' }],
  get_settings: { path: '/home/user/.ombrix', tarvik_versions: null },
  get_tarvik_versions: [{ name: 'v5.4' }, { name: 'v5.3' }, { name: 'master' }],
  is_path_empty_or_nonexistent_command: true,
  track_event_command: null,
  set_versions: null,
  start_simple_setup: () => new Promise((resolve, reject) => ((window.__endRun = resolve), (window.__failRun = reject))),
  ${extra}`)

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__RUX_IPC__.emit(e, p), [event, payload])
const progress = (page, stage, percentage, extra = {}) =>
  emit(page, 'installation-progress', { stage, percentage, message: '', detail: null, version: null, ...extra })
const textOf = (page, dataId) => page.locator(`[data-id="${dataId}"]`).textContent()
const usageNames = async (page) => (await callsOf(page, 'track_event_command')).map((c) => c.args.name)

describe('simple setup', () => {
  it('offers the newest stable version, installs it with an estimate and a log, and ends on the next steps', async () => {
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures: setup() })
    await page.goto(`${site.url}#/simple-setup`)
    await afterSplash(page)
    await page.waitForSelector('[data-id="ready-status"]')
    assert.equal(await textOf(page, 'summary-version'), 'v5.4')
    assert.equal(await textOf(page, 'summary-path'), '/home/user/.ombrix')
    assert.equal(await textOf(page, 'summary-size'), '~3.5 GB')
    assert.equal(await textOf(page, 'summary-time'), '10-45 minutes')
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-ready-1200')

    await page.click('[data-id="start-installation-button"]')
    await page.waitForFunction(() => window.__endRun)
    const commands = await page.evaluate(() => window.__RUX_IPC__.calls.map((c) => c.command))
    assert.ok(commands.lastIndexOf('plugin:event|listen') < commands.indexOf('start_simple_setup'))
    assert.deepEqual((await callsOf(page, 'set_versions')).map((c) => c.args), [{ versions: ['v5.4'] }])

    await progress(page, 'checking', 0, { message: 'Starting simple setup' })
    await progress(page, 'prerequisites', 10, { message: 'Prerequisites verified' })
    await progress(page, 'python', 20, { message: 'Python environment ready' })
    await emit(page, 'log-message', { level: 'info', message: 'IDE feature added' })
    await progress(page, 'configure', 35, { message: 'IDE feature configured' })
    await progress(page, 'download', 35, { message: 'Starting installation', version: 'v5.4' })
    await page.waitForTimeout(1200)
    await progress(page, 'download', 45, { message: 'Fetching submodules', detail: 'components/bt', version: 'v5.4' })
    await emit(page, 'log-message', { level: 'info', message: 'Cloning into /home/user/.ombrix/v5.4' })
    await emit(page, 'log-message', { level: 'warning', message: '<img src=x onerror=alert(1)>' })
    await page.waitForFunction(() => document.querySelector('[data-id="installation-title"]').textContent === 'Download')
    assert.equal(await textOf(page, 'installation-message'), 'Fetching submodules')
    assert.equal(await textOf(page, 'progress-message'), 'Fetching submodules - components/bt')
    assert.match(await textOf(page, 'progress-time'), /^Est\. time remaining: (\d+m )?\d+s$/)
    assert.equal(await textOf(page, 'progress-status'), 'In progress')
    assert.equal(await page.locator('[data-id="status-icon"]').getAttribute('data-icon'), 'tool')
    await page.click('[data-id="installation-log"] .n-collapse-item__header-main')
    await page.waitForSelector('[data-id="log-content"]')
    assert.equal(
      await textOf(page, 'log-content'),
      '[info] IDE feature added\n[info] Cloning into /home/user/.ombrix/v5.4\n[warning] <img src=x onerror=alert(1)>',
    )
    assert.equal(await page.locator('.simple-setup img').count(), 0)
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-installing-1200')

    await progress(page, 'download', 5, { message: 'Cloning v5.4' })
    assert.equal(await textOf(page, 'installation-title'), 'Download')
    await progress(page, 'tools', 60, { message: 'Installing tools' })
    await page.waitForFunction(() => document.querySelector('[data-id="installation-title"]').textContent === 'Tools')
    await progress(page, 'complete', 90, { message: 'VESK-TARVIK v5.4 installed', version: 'v5.4' })
    await progress(page, 'configure', 93, { message: 'Saving configuration' })
    // Not done before the installation is recorded.
    await page.waitForFunction(() => document.querySelector('[data-id="installation-message"]')?.textContent === 'Saving configuration')
    assert.equal(await page.locator('[data-id="complete-status"]').count(), 0)
    await progress(page, 'complete', 100, { message: 'All versions installed' })
    await page.waitForSelector('[data-id="complete-status"]')
    await page.evaluate(() => window.__endRun())
    assert.equal(
      (await page.locator('[data-id="next-step-3"]').textContent()).trim(),
      "Run 'source ~/.ombrix/tools/activate_tarvik_v5.4.sh' to activate the TARVIK environment",
    )
    assert.deepEqual(await usageNames(page), ['GUI simple installation started', 'GUI simple installation succeeded'])
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-complete-1200')

    await page.click('[data-id="view-documentation-button"]')
    const opened = await callsOf(page, 'plugin:opener|open_url')
    assert.equal(opened.length, 1)
    assert.match(opened[0].args.url, /\/get-started\/index\.html$/)
    await page.click('[data-id="dashboard-button"]')
    await page.waitForFunction(() => location.hash === '#/version-management')
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })

  it('shows missing prerequisites with the install command, and tries again', async () => {
    const fixtures = setup().replace(
      "check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true, shell_failed: false }",
      "check_prerequisites_detailed: { all_ok: false, missing: ['git', 'cmake'], can_verify: true, shell_failed: false }",
    )
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await page.goto(`${site.url}#/simple-setup`)
    await afterSplash(page)
    await page.waitForSelector('[data-id="error-status"]')
    assert.equal(await page.locator('.n-result-header__title').textContent(), 'Prerequisites Missing')
    assert.match(await textOf(page, 'error-details'), /sudo apt install -y git cmake/)
    assert.equal(await page.locator('#skip-prerequisites-button').count(), 0)
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-prerequisites-missing-1200')

    const checks = (await callsOf(page, 'check_prerequisites_detailed')).length
    await page.evaluate(() => {
      window.__RUX_IPC__.fixtures.check_prerequisites_detailed = { all_ok: true, missing: [], can_verify: true, shell_failed: false }
    })
    await page.click('[data-id="retry-button"]')
    await page.waitForSelector('[data-id="ready-status"]')
    assert.equal((await callsOf(page, 'check_prerequisites_detailed')).length, checks + 1)
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })

  it('skips a check that cannot verify, then shows a failed installation in the error card', async () => {
    const fixtures = setup().replace(
      "check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true, shell_failed: false }",
      "check_prerequisites_detailed: { all_ok: false, missing: [], can_verify: false, shell_failed: true }",
    )
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await page.goto(`${site.url}#/simple-setup`)
    await afterSplash(page)
    await page.waitForSelector('#skip-prerequisites-button')
    assert.equal(await page.locator('.n-result-header__title').textContent(), 'Unable to Verify Prerequisites')
    assert.equal(await page.locator('.n-result-header__description').textContent(), 'Basic shell execution failed on this system.')
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-unverified-1200')
    await page.click('#skip-prerequisites-button')
    await page.waitForSelector('[data-id="ready-status"]')
    assert.equal((await callsOf(page, 'python_sanity_check')).length, 0)

    await page.click('[data-id="start-installation-button"]')
    await page.waitForFunction(() => window.__failRun)
    await progress(page, 'tools', 50, { message: 'Installing tools', version: 'v5.4' })
    await progress(page, 'error', 0, { message: 'Failed to install openocd', detail: 'SHA-256 mismatch', version: 'v5.4' })
    await page.evaluate(() => window.__failRun('Failed to install openocd'))
    await page.waitForSelector('[data-id="error-details"]')
    assert.equal(await page.locator('.n-result-header__title').textContent(), 'Installation Failed')
    assert.equal(await page.locator('.n-result-header__description').textContent(), 'Failed to install openocd')
    assert.equal(await page.locator('[data-id="error-details"] pre').textContent(), 'SHA-256 mismatch')
    const failed = (await callsOf(page, 'track_event_command')).filter((c) => c.args.name === 'GUI simple installation failed')
    assert.equal(failed.length, 1)
    assert.deepEqual(failed[0].args.additionalData.errorDetails, 'SHA-256 mismatch')
    await page.waitForTimeout(300)
    await screenshot(page, 'simple-setup-failed-1200')
    await page.click('[data-id="custom-installation-button"]')
    await page.waitForFunction(() => location.hash === '#/wizard/1')
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })
})
