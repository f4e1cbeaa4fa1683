// The welcome, version-management and offline screens in Chromium with the
// bridge stand-in: the skip logic, the dialogs with a name holding markup,
// and an offline run with 1,001 log lines.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { afterSplash, callsOf, linuxMachine, messageShown, openPage, pageUnderTest, recordDrawing, screenshot, shownMessages } from './harness.js'

const site = pageUnderTest()

const MARKUP = '<img src=x onerror=alert(1)>'
const withFixtures = (extra) => linuxMachine.replace(/}$/, `${extra}\n}`)
const records = `[
    { id: 'a1', name: ${JSON.stringify(MARKUP)}, path: '/home/user/.ombrix/v5.4', activationScript: '/home/user/.ombrix/tools/activate_tarvik_v5.4.sh' },
    { id: 'b2', name: 'v5.3', path: '/home/user/.ombrix/v5.3', activationScript: '/home/user/.ombrix/tools/activate_tarvik_v5.3.sh' },
  ]`

describe('welcome', () => {
  it('offers the cards on a first run and keeps the choices when leaving', async () => {
    const fixtures = withFixtures(`
  get_installed_versions: ${records},
  scan_for_archives: ['/home/user/dl/tarvik-v5.4.tar.zst'],
  get_app_settings: { first_run: true, skip_welcome: false, usage_statistics: true },
  save_app_settings: null,`)
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await page.goto(site.url)
    await afterSplash(page)
    await page.waitForSelector('[data-id="offline-installer-card"]')
    await page.waitForTimeout(400)
    await screenshot(page, 'welcome-cards-1200')
    await page.click('[data-id="dont-show-again-checkbox"]')
    await page.click('[data-id="offline-installer-card"]')
    await page.waitForSelector('[data-id="screen-OfflineInstaller"]')
    const saved = await callsOf(page, 'save_app_settings')
    assert.deepEqual(saved.map((c) => c.args), [{ firstRun: false, skipWelcome: true, usageStatistics: true }])
    assert.match(decodeURIComponent(page.url()), /archives=\["\/home\/user\/dl\/tarvik-v5.4.tar.zst"\]/)
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })

  it('moves on to the dashboard by itself when the skip is set, leaving no history entry; its dialogs show a name holding markup as text', async () => {
    const fixtures = withFixtures(`
  get_installed_versions: ${records},
  scan_for_archives: [],
  get_app_settings: { first_run: false, skip_welcome: true, usage_statistics: true },
  open_terminal_with_script: true,
  rename_installation: true,
  remove_installation: false,
  purge_all_installations: false,`)
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    await recordDrawing(context, shownMessages)
    await page.goto(`${site.url}#/welcome`, { waitUntil: 'commit' })
    const entries = await page.evaluate(() => history.length)
    await page.waitForSelector('[data-id="screen-VersionManagement"]')
    assert.match(page.url(), /#\/version-management$/)
    assert.equal(await page.evaluate(() => history.length), entries, 'the welcome screen replaced itself')
    await afterSplash(page)

    // The remove and repair dialogs show the name as text.
    await page.waitForSelector('[data-id="version-card-a1"]')
    assert.equal(await page.locator('[data-id="version-name-a1"]').textContent(), MARKUP)
    await page.waitForTimeout(400)
    await screenshot(page, 'version-management-1200')
    await page.click('[data-id="remove-version-button-a1"]')
    await page.waitForSelector('[data-id="remove-version-modal"]')
    assert.equal(await page.locator('[data-id="remove-version-modal"] strong').textContent(), MARKUP)
    assert.equal(await page.locator('[data-id="remove-version-modal"] img').count(), 0)
    await page.waitForTimeout(300)
    await screenshot(page, 'version-management-remove-1200')
    await page.click('.n-dialog__action .n-button:has-text("Remove")')
    await messageShown(page, 'Failed to remove installation')
    await page.click('[data-id="fix-version-button-a1"]')
    await page.waitForSelector('[data-id="fix-version-modal"] strong')
    assert.equal(await page.locator('[data-id="fix-version-modal"] strong').textContent(), MARKUP)
    await page.keyboard.press('Escape')

    await page.click('[data-id="purge-all-button"]')
    await page.waitForSelector('[data-id="purge-all-modal"]')
    await page.click('.n-dialog__action .n-button:has-text("Purge All")')
    await messageShown(page, 'Please confirm the action')
    assert.equal((await callsOf(page, 'purge_all_installations')).length, 0)
    await page.click('[data-id="purge-all-confirm-checkbox"]')
    await page.waitForTimeout(300)
    await screenshot(page, 'version-management-purge-1200')
    const loads = (await callsOf(page, 'get_installed_versions')).length
    await page.click('.n-dialog__action .n-button:has-text("Purge All")')
    await messageShown(page, 'Some versions failed to remove. Check logs for details.')
    assert.equal((await callsOf(page, 'get_installed_versions')).length, loads + 1)
    assert.equal(await page.evaluate(() => typeof window.alert && document.querySelectorAll('img[src="x"]').length), 0)
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })
})

describe('offline installation', () => {
  it('runs with 1,001 log lines, keeping the newest 1,000 and drawing only a window of them', async () => {
    const fixtures = withFixtures(`
  get_settings: { path: '/home/user/.ombrix' },
  is_path_empty_or_nonexistent_command: true,
  track_event_command: null,
  start_offline_installation: () => new Promise((resolve) => (window.__endRun = resolve)),`)
    const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
    const archives = encodeURIComponent(JSON.stringify(['/home/user/dl/tarvik-v5.4.tar.zst']))
    await page.goto(`${site.url}#/offline-installer?archives=${archives}`)
    await afterSplash(page)
    await page.waitForSelector('.archive-name')
    await page.waitForTimeout(300)
    await screenshot(page, 'offline-installer-config-1200')
    await page.click('[data-id="start-installation-button"]')
    await page.waitForFunction(() => window.__endRun)
    assert.deepEqual((await callsOf(page, 'start_offline_installation')).map((c) => c.args), [
      { archives: ['/home/user/dl/tarvik-v5.4.tar.zst'], installPath: '' },
    ])
    await page.evaluate(() => {
      const ipc = window.__RUX_IPC__
      ipc.emit('installation-progress', { stage: 'extract', percentage: 30, message: 'Extracting tarvik-v5.4.tar.zst', detail: 'tools/xtensa', version: 'v5.4' })
      for (let i = 1; i <= 1001; i++) ipc.emit('log-message', { level: i % 100 === 0 ? 'warning' : 'info', message: `extracting entry ${i}` })
    })
    // The panel is opened once the page has taken every line and drawn its
    // count, not while it is still being drawn anew.
    await page.waitForFunction(() => document.querySelector('[data-id="log-count"]')?.textContent === '(1000 entries)')
    await page.click('[data-id="installation-log"] .n-collapse-item__header-main')
    await page.waitForSelector('.log-entry')
    assert.equal(await page.locator('[data-id="log-count"]').textContent(), '(1000 entries)')
    assert.equal(await page.locator('.log-entry').first().textContent(), 'extracting entry 1001')
    const drawn = await page.locator('.log-entry').count()
    assert.ok(drawn > 10 && drawn < 30, `drew ${drawn} rows`)
    await page.waitForTimeout(300)
    await screenshot(page, 'offline-installer-running-1200')
    await page.evaluate(() => {
      window.__RUX_IPC__.emit('log-message', { level: 'success', message: 'VESK-TARVIK installed at: /home/user/.ombrix/v5.4' })
      window.__RUX_IPC__.emit('installation-progress', { stage: 'complete', percentage: 100, message: 'Done', detail: null, version: 'v5.4' })
      window.__endRun()
    })
    await page.waitForSelector('[data-id="installation-summary"]')
    assert.equal(await page.locator('[data-id="summary-path"]').textContent(), 'Installation Path: /home/user/.ombrix/v5.4')
    await screenshot(page, 'offline-installer-finished-1200')
    assert.deepEqual(consoleErrors, [])
    await context.close()
  })
})
