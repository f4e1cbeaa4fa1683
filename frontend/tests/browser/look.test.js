// The page's look where only a browser's computed styles tell: every button
// red in every state with readable text, the footer's grey text buttons, the
// UI kit's own light theme, and the welcome screen's container filling the
// window over its background.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { afterSplash, linuxMachine, openPage, pageUnderTest, screenshot } from './harness.js'

const site = pageUnderTest()
const withFixtures = (extra) => linuxMachine.replace(/}$/, `${extra}\n}`)

/** [r, g, b] of a computed colour "rgb(…)" or "rgba(…)"; null for a transparent one. */
function rgb(text) {
  const parts = text.match(/[\d.]+/g)?.map(Number) ?? []
  if (parts.length === 4 && parts[3] === 0) return null
  return parts.slice(0, 3)
}

function luminance([r, g, b]) {
  const lin = (v) => {
    const c = v / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

const BRAND_RED = [232, 54, 45]
const isRed = ([r, g, b]) => r - g > 60 && r - b > 60 && Math.abs(g - b) < 40

// Transitions off, so a state's colours are there as soon as the state is.
const STILL = '*, *::before, *::after { transition: none !important; animation: none !important; }'

/**
 * The computed face and text colour of every button of the screen (the
 * header's and footer's word buttons aside) in its state now.
 */
async function faces(page) {
  return page.$$eval('.n-button', (buttons) =>
    buttons
      .filter((b) => !b.closest('.app-header') && !b.closest('.app-footer') && b.getClientRects().length > 0)
      .map((b) => ({
        name: b.dataset.id || b.textContent.trim() || b.className,
        disabled: b.classList.contains('n-button--disabled'),
        face: getComputedStyle(b).backgroundColor,
        text: getComputedStyle(b).color,
      })),
  )
}

/** Checks one button's colours: red face (a paler one when disabled), and text at 4.5:1 or better. */
function checkFace(state, { name, disabled, face, text }, normal) {
  const bg = rgb(face)
  assert.ok(bg, `${name} (${state}) has a face: ${face}`)
  assert.ok(isRed(bg), `${name} (${state}) is red: ${face}`)
  if (disabled) {
    assert.ok(luminance(bg) > luminance(normal), `${name} (disabled) is a paler red than ${normal}: ${face}`)
  }
  const ink = rgb(text)
  assert.ok(ink, `${name} (${state}) has a text colour: ${text}`)
  const ratio = contrast(bg, ink)
  assert.ok(ratio >= 4.5, `${name} (${state}${disabled ? ', disabled' : ''}): text ${text} on ${face} is ${ratio.toFixed(2)}:1`)
}

const screens = [
  [
    'offline installer (a disabled Browse and start)',
    '#/offline-installer',
    '[data-id="screen-OfflineInstaller"]',
  ],
  ['installation options', '#/basic-installer', '[data-id="screen-BasicInstaller"]'],
  ['dashboard (icon, primary and error buttons)', '#/version-management', '[data-id="version-card-a1"]'],
  ['installation progress while another run goes on (disabled start)', '#/installation-progress', '[data-id="start-installation-button"]'],
]

describe('buttons', () => {
  const fixtures = withFixtures(`
  get_settings: { path: '/home/user/.ombrix', tarvik_versions: ['v5.4'] },
  is_installing: true,
  is_path_empty_or_nonexistent_command: true,
  track_event_command: null,
  get_installed_versions: [{ id: 'a1', name: 'v5.4', path: '/home/user/.ombrix/v5.4', activationScript: '/s.sh' }],
  scan_for_archives: [],
  get_app_settings: { first_run: false, skip_welcome: false, usage_statistics: true },`)

  for (const [title, route, ready] of screens) {
    it(`are red with readable text when still, under the pointer, pressed and focused: ${title}`, async () => {
      const { page, context, consoleErrors } = await openPage(site.browser, { fixtures })
      await page.goto(`${site.url}${route}`)
      await afterSplash(page)
      await page.waitForSelector(ready)
      await page.addStyleTag({ content: STILL })
      await page.mouse.move(0, 0)
      // The face of a button that can be pressed, for the paler disabled one to compare with.
      const normal = await page.evaluate(() => {
        const probe = document.createElement('button')
        probe.className = 'n-button'
        probe.style.backgroundColor = 'var(--n-color)'
        document.body.append(probe)
        const face = getComputedStyle(probe).backgroundColor
        probe.remove()
        return face
      }).then((face) => rgb(face) ?? BRAND_RED)

      const still = await faces(page)
      assert.ok(still.length > 0, 'the screen shows buttons')
      if (route === '#/offline-installer' || route === '#/installation-progress') {
        assert.ok(still.some((b) => b.disabled), 'a disabled button is among them')
      }
      for (const button of still) checkFace('still', button, normal)

      const handles = (await page.$$('.n-button')).filter(Boolean)
      for (const handle of handles) {
        const inFrame = await handle.evaluate((b) => !!(b.closest('.app-header') || b.closest('.app-footer')) || b.getClientRects().length === 0)
        if (inFrame) continue
        const disabled = await handle.evaluate((b) => b.classList.contains('n-button--disabled'))
        const look = () =>
          handle.evaluate((b) => ({
            name: b.dataset.id || b.textContent.trim() || b.className,
            disabled: b.classList.contains('n-button--disabled'),
            face: getComputedStyle(b).backgroundColor,
            text: getComputedStyle(b).color,
          }))
        await handle.evaluate((b) => b.focus())
        checkFace('focused', await look(), normal)
        if (!disabled) {
          await handle.hover({ force: true })
          checkFace('under the pointer', await look(), normal)
          // Held down: deeper red, still readable, 1px lower. The click that
          // the release makes is held back from the screen.
          await page.mouse.down()
          const pressed = await look()
          const moved = await handle.evaluate((b) => ({ matches: b.matches(':active'), transform: getComputedStyle(b).transform }))
          await page.evaluate(() => {
            window.__holdClick = (e) => (e.stopPropagation(), e.preventDefault())
            window.addEventListener('click', window.__holdClick, { capture: true })
          })
          await page.mouse.up()
          await page.evaluate(() => window.removeEventListener('click', window.__holdClick, { capture: true }))
          assert.ok(moved.matches, `${pressed.name} is pressed while the button is held down`)
          checkFace('pressed', pressed, normal)
          assert.ok(luminance(rgb(pressed.face)) < luminance(normal), `${pressed.name} (pressed) is a deeper red than ${normal}: ${pressed.face}`)
          assert.equal(moved.transform, 'matrix(1, 0, 0, 1, 0, 1)', `${pressed.name} moves down 1px while pressed`)
        }
        await handle.evaluate((b) => b.blur())
      }
      await page.mouse.move(0, 0)
      await screenshot(page, `buttons-${route.replace(/\W+/g, '-')}`)
      assert.deepEqual(consoleErrors, [])
      await context.close()
    })
  }
})

describe('welcome screen', () => {
  it('fills the whole screen area with its container, which repeats the background under its card', async () => {
    const fixtures = withFixtures(`
  get_installed_versions: [],
  scan_for_archives: [],
  get_app_settings: { first_run: true, skip_welcome: false, usage_statistics: true },
  save_app_settings: null,`)
    for (const viewport of [
      { width: 1200, height: 1000 },
      { width: 1600, height: 1400 },
    ]) {
      const { page, context } = await openPage(site.browser, { fixtures, viewport })
      await page.goto(site.url)
      await afterSplash(page)
      await page.waitForSelector('[data-id="welcome-card"]')
      const box = await page.evaluate(() => {
        const main = document.querySelector('.app-main')
        const container = document.querySelector('[data-id="welcome-container"]')
        const m = main.getBoundingClientRect()
        const c = container.getBoundingClientRect()
        const padding = parseFloat(getComputedStyle(main).paddingBottom)
        return {
          mainTop: m.top,
          mainContentBottom: m.top + (main.clientHeight - padding) * (m.height / main.offsetHeight),
          mainWidth: m.width,
          top: c.top,
          bottom: c.bottom,
          width: c.width,
          background: getComputedStyle(container).backgroundImage,
        }
      })
      assert.ok(box.top - box.mainTop < 2, `the container starts at the top: ${JSON.stringify(box)}`)
      assert.ok(box.bottom >= box.mainContentBottom - 2, `the container reaches the bottom: ${JSON.stringify(box)}`)
      assert.ok(Math.abs(box.width - box.mainWidth) < 12, `the container is as wide as the screen area: ${JSON.stringify(box)}`)
      assert.match(box.background, /url\(.*\/assets\/bg[^/]*\.png/, 'the container repeats the background under its card')
      await screenshot(page, `welcome-${viewport.width}x${viewport.height}`)
      await context.close()
    }
  })
})

describe('footer', () => {
  it('draws its text buttons grey on no face, darker grey under the pointer', async () => {
    const fixtures = withFixtures(`
  get_installed_versions: [],
  scan_for_archives: [],
  get_app_settings: { first_run: false, skip_welcome: false, usage_statistics: true },`)
    const { page, context } = await openPage(site.browser, { fixtures })
    await page.goto(site.url)
    await afterSplash(page)
    await page.waitForSelector('.app-footer .footer-button')
    await page.addStyleTag({ content: STILL })
    await page.mouse.move(0, 0)
    const look = (handle) =>
      handle.evaluate((b) => ({
        face: getComputedStyle(b).backgroundColor,
        text: getComputedStyle(b).color,
        border: getComputedStyle(b.querySelector('.n-button__border') ?? b).borderTopStyle,
      }))
    const buttons = await page.$$('.app-footer .footer-button')
    assert.equal(buttons.length, 4)
    for (const handle of buttons) {
      const still = await look(handle)
      assert.equal(rgb(still.face), null, `no face: ${still.face}`)
      assert.deepEqual(rgb(still.text), [107, 114, 128], `grey words: ${still.text}`)
      assert.equal(still.border, 'none')
      await handle.hover()
      const hovered = await look(handle)
      assert.equal(rgb(hovered.face), null, `no face under the pointer: ${hovered.face}`)
      assert.deepEqual(rgb(hovered.text), [31, 41, 55], `darker words under the pointer: ${hovered.text}`)
      await page.mouse.move(0, 0)
    }
    await screenshot(page, 'footer')
    await context.close()
  })
})

describe('the UI kit', () => {
  it('keeps its own light theme for its own components: a ticked checkbox is edged in the kit\'s own green', async () => {
    const fixtures = withFixtures(`
  get_installed_versions: [],
  scan_for_archives: [],
  get_app_settings: { first_run: true, skip_welcome: false, usage_statistics: true },
  save_app_settings: null,`)
    const { page, context } = await openPage(site.browser, { fixtures })
    await page.goto(site.url)
    await afterSplash(page)
    await page.waitForSelector('.n-checkbox--checked .n-checkbox-box__border')
    await page.addStyleTag({ content: STILL })
    const edge = await page.$eval('.n-checkbox--checked .n-checkbox-box__border', (e) => getComputedStyle(e).borderTopColor)
    // The kit's light theme: primary colour #18a058.
    assert.deepEqual(rgb(edge), [24, 160, 88], `the ticked box's edge: ${edge}`)
    await context.close()
  })
})
