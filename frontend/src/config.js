// Addresses the page uses, set when the page is built (see cmake/frontend.cmake).
const env = import.meta.env

export const pageConfig = Object.freeze({
  updateDescriptionUrl: env.VITE_RUX_UPDATE_DESCRIPTION_URL || 'https://download-server.invalid/dl/rux/rux_unified_release.json',
  downloadPageUrl: env.VITE_RUX_DOWNLOAD_PAGE_URL || 'https://download-server.invalid/dl/rux/index.html',
  documentationUrl: env.VITE_RUX_DOCUMENTATION_URL || 'https://download-server.invalid/dl/rux/docs/index.html',
  gettingStartedUrl: env.VITE_RUX_GETTING_STARTED_URL || 'https://download-server.invalid/docs/vesk-tarvik/latest/get-started/index.html',
  projectUrl: env.VITE_RUX_PROJECT_URL || 'https://github.com/ombrix/rux',
  productSelectorUrl: env.VITE_RUX_PRODUCT_SELECTOR_URL || 'https://download-server.invalid/product-selector/',
})
