// Browser-test harness: serves the built page on 127.0.0.1, starts Debian's
// Chromium through playwright-core and installs the bridge stand-in of
// src/bridge/mock.js before the page's script runs.
import { createServer } from 'node:http'
import { mkdir, readFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const frontendDir = path.resolve(here, '../..')
export const distDir = path.resolve(process.env.RUX_FRONTEND_DIST || path.join(frontendDir, 'dist'))
export const screenshotDir = path.resolve(process.env.RUX_SCREENSHOT_DIR || path.join(here, 'screenshots'))
const chromiumPath = process.env.RUX_CHROMIUM || '/usr/bin/chromium'

// The longest any single wait, navigation or browser start may take. A
// machine whose cores the compilers and the other test programs keep busy
// starves Chromium for tens of seconds at a time; what a test waits for still
// comes, only later. RUX_TEST_PATIENCE (1 to 100) stretches it for a slower
// machine, as it does the other tests' waits.
const patienceSetting = Number(process.env.RUX_TEST_PATIENCE)
export const LONG_WAIT = 180000 * (patienceSetting >= 1 && patienceSetting <= 100 ? patienceSetting : 1)

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.otf': 'font/otf',
  '.svg': 'image/svg+xml',
}

/** Serves the dist folder on a free loopback port; unknown paths get index.html. */
export async function serveDist() {
  if (!existsSync(path.join(distDir, 'index.html'))) {
    throw new Error(`No built page in ${distDir}: build the front end first`)
  }
  const server = createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname)
    let file = path.resolve(distDir, '.' + urlPath)
    if (!file.startsWith(distDir + path.sep) || !existsSync(file) || urlPath.endsWith('/')) {
      file = path.join(distDir, 'index.html')
    }
    try {
      const body = await readFile(file)
      response.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' })
      response.end(body)
    } catch {
      response.writeHead(500)
      response.end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) }
}

/** Starts headless Chromium; playwright gives every launch a fresh, empty profile. */
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: LONG_WAIT,
  })
  return {
    browser,
    close: () => browser.close(),
  }
}

/**
 * Serves the built page and starts Chromium before a test file's tests and
 * stops both after them. The answer's `url` and `browser` are read inside
 * the tests.
 */
export function pageUnderTest() {
  let server
  let started
  before(async () => {
    server = await serveDist()
    started = await startBrowser()
  })
  after(async () => {
    await started?.close()
    await server?.close()
  })
  return {
    get url() {
      return server.url
    },
    get browser() {
      return started.browser
    },
  }
}

/** Waits until the splash has gone and the header is drawn. */
export async function afterSplash(page) {
  await page.waitForSelector('.app-header')
  await page.waitForSelector('.splash-screen', { state: 'detached' })
}

const mockSource = (await readFile(path.join(frontendDir, 'src/bridge/mock.js'), 'utf8')).replace(/^export /gm, '')

/**
 * Opens a page with the bridge stand-in answering from `fixtures`, a text of
 * JavaScript that evaluates to the fixtures object (so fixtures can hold
 * functions). The stand-in is `window.__RUX_IPC__` in the page.
 */
export async function openPage(browser, { fixtures = '{}', viewport = { width: 1200, height: 1000 }, context } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport }))
  await ctx.addInitScript({ content: `${mockSource}\ninstallRuxMock(${fixtures});` })
  ctx.setDefaultTimeout(LONG_WAIT)
  ctx.setDefaultNavigationTimeout(LONG_WAIT)
  const page = await ctx.newPage()
  const consoleErrors = []
  page.on('pageerror', (error) => consoleErrors.push(String(error)))
  return { page, context: ctx, consoleErrors }
}

// Installed before the page's script: after every change of the document,
// `probe` describes what is drawn, and each description that differs from
// the one before is added to window.__RUX_DRAWN__. A drawing that lasts only
// a moment stays in that log for a test that looks later.
function drawingRecorder(probe) {
  const log = []
  let last
  const look = () => {
    const text = JSON.stringify(probe())
    if (text === last) return
    last = text
    log.push(JSON.parse(text))
  }
  Object.defineProperty(window, '__RUX_DRAWN__', { value: log })
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true })
  look()
}

/**
 * Keeps a log of what every page of `context` draws, as described by
 * `probe` (a function run in the page, answering a JSON value); read it with
 * drawnStates. Each page (and each reload) starts a log of its own.
 */
export async function recordDrawing(context, probe) {
  await context.addInitScript({ content: `(${drawingRecorder})(${probe})` })
}

/** The log of recordDrawing: every distinct drawing so far, in order. */
export function drawnStates(page) {
  return page.evaluate(() => window.__RUX_DRAWN__)
}

/** The texts of the kit's messages (toasts) on screen, for recordDrawing. */
export const shownMessages = () => [...document.querySelectorAll('.n-message')].map((m) => m.textContent.trim())

/** Waits until a message with `text` has been shown, however briefly. */
export function messageShown(page, text) {
  return page.waitForFunction((t) => window.__RUX_DRAWN__.some((shown) => shown.some((m) => m.includes(t))), text)
}

/** Calls the stand-in recorded for one command. */
export function callsOf(page, command) {
  return page.evaluate((name) => window.__RUX_IPC__.callsOf(name), command)
}

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true })
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: false })
}

/** The answers of a healthy Linux machine, as JavaScript source. */
export const linuxMachine = `{
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 8,
  get_system_info: 'OS: Debian GNU/Linux 12 | Architecture: x86_64 | Kernel: 6.1.0',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: false,
  check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true, shell_failed: false },
  get_tarvik_mirror_urls: { mirrors: ['https://a.example/tarvik'], selected: 'https://a.example/tarvik' },
  get_tarvik_mirror_latency_entries: { entries: [{ url: 'https://a.example/tarvik', latency: 40 }] },
  get_tools_mirror_urls: { mirrors: ['https://a.example/tools'], selected: 'https://a.example/tools' },
  get_tools_mirror_latency_entries: { entries: [{ url: 'https://a.example/tools', latency: 55 }] },
  get_pypi_mirror_urls: { mirrors: ['https://a.example/pypi'], selected: 'https://a.example/pypi' },
  get_pypi_mirror_latency_entries: { entries: [{ url: 'https://a.example/pypi', latency: null }] },
  set_locale: null,
  'plugin:app|version': '0.11.1',
  fetch_json_from_url: { tag_name: 'v0.11.1' },
  get_logs_folder: '/home/user/.local/share/rux/logs',
  show_in_folder: null,
  'plugin:opener|open_url': null,
  'plugin:shell|open': null,
}`
