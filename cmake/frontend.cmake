# The web front end of the window (frontend/): `npm ci` when the lock file
# changed, then the Vite build into ${RUX_FRONTEND_BUILT_DIST}, never into the
# source tree. Target: rux_frontend. The window host embeds that folder.
#
# The page's addresses are set here and reach the page's script at build time.

option(RUX_BUILD_FRONTEND "Build the web front end (needs node and npm)" ON)

set(RUX_PAGE_UPDATE_DESCRIPTION_URL "${RUX_DOWNLOAD_SERVER_URL}/dl/rux/rux_unified_release.json"
    CACHE STRING "Release description the page's update check reads")
set(RUX_PAGE_DOWNLOAD_URL "${RUX_DOWNLOAD_SERVER_URL}/dl/rux/index.html"
    CACHE STRING "Download page the update notice opens")
set(RUX_PAGE_DOCUMENTATION_URL "${RUX_DOWNLOAD_SERVER_URL}/dl/rux/docs/index.html"
    CACHE STRING "Online documentation the page opens")
set(RUX_PAGE_GETTING_STARTED_URL "${RUX_DOWNLOAD_SERVER_URL}/docs/vesk-tarvik/latest/get-started/index.html"
    CACHE STRING "The framework's getting-started guide the one-click setup offers when it is done")
set(RUX_PAGE_PROJECT_URL "${RUX_CODE_HOST_URL}/ombrix/rux"
    CACHE STRING "The program's project page; its issue form is this address with /issues/new")
set(RUX_PAGE_PRODUCT_SELECTOR_URL "${RUX_DOWNLOAD_SERVER_URL}/product-selector/"
    CACHE STRING "The maker's product-comparison page the wizard's target step links to")

set(RUX_FRONTEND_SOURCE_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(RUX_FRONTEND_BUILT_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(RUX_FRONTEND_AVAILABLE OFF)

if(RUX_BUILD_FRONTEND)
  find_program(RUX_NODE_EXECUTABLE node)
  find_program(RUX_NPM_EXECUTABLE npm)
  if(NOT RUX_NODE_EXECUTABLE OR NOT RUX_NPM_EXECUTABLE)
    message(WARNING "node or npm not found: the web front end is not built (scripts/setup installs them)")
  else()
    set(RUX_FRONTEND_AVAILABLE ON)
  endif()
endif()

if(RUX_FRONTEND_AVAILABLE)
  set(_stamp ${CMAKE_BINARY_DIR}/frontend/npm-ci.stamp)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${RUX_NPM_EXECUTABLE} -DDIR=${RUX_FRONTEND_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${RUX_FRONTEND_SOURCE_DIR}/package.json ${RUX_FRONTEND_SOURCE_DIR}/package-lock.json
            ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMENT "Installing the front end's node packages (npm ci)")

  file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
       ${RUX_FRONTEND_SOURCE_DIR}/src/* ${RUX_FRONTEND_SOURCE_DIR}/public/*)
  add_custom_command(
    OUTPUT ${RUX_FRONTEND_BUILT_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E env
            RUX_FRONTEND_OUT_DIR=${RUX_FRONTEND_BUILT_DIST}
            VITE_RUX_UPDATE_DESCRIPTION_URL=${RUX_PAGE_UPDATE_DESCRIPTION_URL}
            VITE_RUX_DOWNLOAD_PAGE_URL=${RUX_PAGE_DOWNLOAD_URL}
            VITE_RUX_DOCUMENTATION_URL=${RUX_PAGE_DOCUMENTATION_URL}
            VITE_RUX_GETTING_STARTED_URL=${RUX_PAGE_GETTING_STARTED_URL}
            VITE_RUX_PROJECT_URL=${RUX_PAGE_PROJECT_URL}
            VITE_RUX_PRODUCT_SELECTOR_URL=${RUX_PAGE_PRODUCT_SELECTOR_URL}
            ${RUX_NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --logLevel warn
    WORKING_DIRECTORY ${RUX_FRONTEND_SOURCE_DIR}
    DEPENDS ${_stamp} ${_frontend_sources}
            ${RUX_FRONTEND_SOURCE_DIR}/index.html ${RUX_FRONTEND_SOURCE_DIR}/vite.config.js
    COMMENT "Building the web front end into ${RUX_FRONTEND_BUILT_DIST}")
  add_custom_target(rux_frontend ALL DEPENDS ${RUX_FRONTEND_BUILT_DIST}/index.html)
endif()

# The graphical mode embeds this build's page (cmake/gui.cmake keeps its
# fixture page as the default when the page is not built).
if(RUX_FRONTEND_AVAILABLE)
  set(RUX_FRONTEND_DIST_DIR "${RUX_FRONTEND_BUILT_DIST}" CACHE PATH
      "Folder of the built front end (index.html and its files) embedded into rux")
  set(RUX_FRONTEND_DIST_TARGET rux_frontend CACHE STRING
      "Target that builds RUX_FRONTEND_DIST_DIR; empty when the folder is there already")
endif()

