// The built page in Debian's Chromium, with the bridge stand-in in place of
// the window host: start-up, language, routes, update notice and the layout
// at three window widths, with a screenshot of every screen.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { afterSplash, callsOf, drawnStates, linuxMachine, openPage, pageUnderTest, recordDrawing, screenshot } from './harness.js'

const site = pageUnderTest()

// What the start-up draws: the splash (and its title), the first screen, the frame.
const startupDrawing = () => ({
  splash: !!document.querySelector('[data-id="splash-screen"]'),
  splashTitle: document.querySelector('.splash-title')?.textContent ?? null,
  welcome: !!document.querySelector('[data-id="screen-Welcome"]'),
  header: !!document.querySelector('.app-header'),
  footer: !!document.querySelector('.app-footer'),
})

const SCREENS = [
  ['welcome', '#/welcome', 'Welcome'],
  ['version-management', '#/version-management', 'VersionManagement'],
  ['basic-installer', '#/basic-installer', 'BasicInstaller'],
  ['offline-installer', '#/offline-installer', 'OfflineInstaller'],
  ['simple-setup', '#/simple-setup', 'SimpleSetup'],
  ['installation-progress', '#/installation-progress', 'SimpleInstallatioProgressWrapper'],
  ['wizard', '#/wizard/1', 'WizardStep'],
]

describe('a start on an elevated linux machine', () => {
  let page
  let context
  let consoleErrors
  before(async () => {
    const fixtures = linuxMachine.replace('check_elevated_permissions: false', 'check_elevated_permissions: true')
    ;({ page, context, consoleErrors } = await openPage(site.browser, { fixtures }))
    await recordDrawing(context, startupDrawing)
    await page.goto(site.url, { waitUntil: 'commit' })
  })
  after(() => context?.close())

  it('shows the splash over the first screen, then the frame, and sends the language', async () => {
    await afterSplash(page)
    // The splash covered the first screen, which existed beneath it, before
    // the frame was drawn; the frame came once the splash had gone.
    const drawn = await drawnStates(page)
    const firstScreen = drawn.findIndex((d) => d.welcome)
    assert.ok(firstScreen >= 0, JSON.stringify(drawn))
    assert.deepEqual(drawn[firstScreen], { splash: true, splashTitle: 'VESK-TARVIK Installation Manager', welcome: true, header: false, footer: false }, JSON.stringify(drawn))
    assert.ok(drawn.slice(0, firstScreen).every((d) => !d.header && !d.footer), JSON.stringify(drawn))
    assert.deepEqual(drawn.at(-1), { splash: false, splashTitle: null, welcome: true, header: true, footer: true }, JSON.stringify(drawn))
    assert.match(page.url(), /#\/welcome$/)
    const setLocale = await callsOf(page, 'set_locale')
    assert.deepEqual(setLocale.map((c) => c.args), [{ locale: 'en' }])
    const pageStart = await page.evaluate(() => performance.timeOrigin)
    assert.ok(setLocale[0].at - pageStart >= 1500, 'set_locale waits for the splash')
    await page.waitForSelector('[data-id="warning-elevation-warning"]')
    assert.equal(await page.locator('[data-id="footer-version"]').textContent(), 'VESK-TARVIK Installation Manager v0.11.1')
    assert.equal(await page.title(), 'VESK-TARVIK Installation Manager')
    assert.equal(await page.evaluate(() => localStorage.getItem('app-language')), null)
  })

  for (const width of [1200, 768, 640]) {
    it(`draws every screen at ${width} pixels wide`, async () => {
      await page.setViewportSize({ width, height: 1000 })
      const zoom = await page.evaluate(() => getComputedStyle(document.body).zoom)
      assert.equal(zoom, '0.8')
      const header = await page.evaluate(() => getComputedStyle(document.querySelector('.header-content')).flexDirection)
      assert.equal(header, width <= 768 ? 'column' : 'row')
      const padding = await page.evaluate(() => getComputedStyle(document.querySelector('.app-main')).paddingLeft)
      assert.equal(padding, width <= 768 ? '16px' : '0px')
      const family = await page.evaluate(() => getComputedStyle(document.querySelector('.header-title')).fontFamily)
      assert.match(family, /^Trueno-bold/)
      const fontsLoaded = await page.evaluate(async () => {
        await document.fonts.ready
        return ['Trueno-regular', 'Trueno-bold'].every((f) => document.fonts.check(`16px "${f}"`))
      })
      assert.ok(fontsLoaded, 'the page fonts load')
      for (const [name, hash, screen] of SCREENS) {
        await page.evaluate((h) => (location.hash = h), hash)
        await page.waitForSelector(`[data-id="screen-${screen}"]`)
        await page.waitForTimeout(350)
        await screenshot(page, `${name}-${width}`)
      }
    })
  }

  it('sends an address that names no screen to the welcome screen', async () => {
    await page.evaluate(() => (location.hash = '#/no/such/screen'))
    await page.waitForSelector('[data-id="screen-Welcome"]')
    await page.waitForFunction(() => location.hash === '#/welcome')
    assert.deepEqual(consoleErrors, [])
  })
})

describe('language', () => {
  it('switches to Chinese, keeps the choice across a reload and tells the backend each time', async () => {
    const { page, context } = await openPage(site.browser, { fixtures: linuxMachine })
    await recordDrawing(context, startupDrawing)
    await page.goto(site.url)
    await afterSplash(page)
    assert.equal((await page.locator('[data-id="language-menu"]').textContent()).trim(), '🇺🇸 English')
    await page.click('[data-id="language-menu"]')
    await page.click('[data-id="language-cn"]')
    await page.waitForFunction(() => document.querySelector('.header-title').textContent === 'VESK-TARVIK 安装管理器')
    assert.equal((await page.locator('.welcome-title').textContent()).trim(), '欢迎使用 VESK-TARVIK 安装管理器')
    assert.equal((await page.locator('[data-id="language-menu"]').textContent()).trim(), '🇨🇳 中文')
    assert.equal(await page.evaluate(() => localStorage.getItem('app-language')), 'cn')
    assert.deepEqual((await callsOf(page, 'set_locale')).map((c) => c.args.locale), ['en', 'cn'])
    await screenshot(page, 'welcome-cn-1200')

    await page.reload({ waitUntil: 'commit' })
    await afterSplash(page)
    // The first drawing, the splash, was already in the stored language.
    const titles = (await drawnStates(page)).map((d) => d.splashTitle).filter((t) => t !== null)
    assert.ok(titles.length > 0, 'the reloaded page drew its splash')
    assert.deepEqual([...new Set(titles)], ['VESK-TARVIK 安装管理器'])
    assert.equal(await page.locator('.header-title').textContent(), 'VESK-TARVIK 安装管理器')
    assert.deepEqual((await callsOf(page, 'set_locale')).map((c) => c.args.locale), ['cn'])
    await context.close()
  })
})

describe('update notice and footer', () => {
  it('shows the ribbon for a newer release, its dialog, and the about and issue-report dialogs', async () => {
    const fixtures = linuxMachine.replace("{ tag_name: 'v0.11.1' }", "{ tag_name: 'v0.12.0' }")
    const { page, context } = await openPage(site.browser, { fixtures })
    await page.goto(site.url)
    await afterSplash(page)
    await page.waitForSelector('[data-id="update-ribbon"]')
    await screenshot(page, 'update-ribbon-1200')
    await page.click('[data-id="update-ribbon"]')
    await page.waitForSelector('[data-id="update-dialog"]')
    assert.equal(await page.locator('[data-id="update-apt"] code').textContent(), 'sudo apt update && sudo apt upgrade rux')
    await screenshot(page, 'update-dialog-1200')
    await page.click('[data-id="update-dismiss"]')
    await page.waitForSelector('[data-id="update-ribbon"]', { state: 'detached' })

    await page.click('[data-id="footer-about"]')
    await page.waitForSelector('[data-id="about-dialog"]')
    await screenshot(page, 'about-1200')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-id="about-dialog"]', { state: 'detached' })
    await page.click('[data-id="footer-report"]')
    await page.waitForSelector('[data-id="report-dialog"]')
    await page.waitForFunction(() => document.querySelector('[data-id="report-os"]').textContent === 'linux')
    await screenshot(page, 'report-1200')
    await page.click('[data-id="report-generate"]')
    await page.waitForSelector('[data-id="report-dialog"]', { state: 'detached' })
    const [opened] = await callsOf(page, 'plugin:opener|open_url')
    const body = new URL(opened.args.url).searchParams.get('body').split('\n')
    assert.equal(body.length, 20)
    assert.equal(body[1], '- **OS info**: OS: Debian GNU/Linux 12 | Architecture: x86_64 | Kernel: 6.1.0')
    await context.close()
  })
})
