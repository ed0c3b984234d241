export default {
  app: { title: 'Taskdeck' },
  FAVORITES: 'Favorites',
  APPLICATION: 'Application',
  menu: {
    focus: 'Daily focus',
    home: 'Home',
    calendar: 'Calendar',
    archive: 'Archive',
    screenshot: 'Screenshot',
    folderExplorer: 'Explore folder',
    timer: 'Timer',
    about: 'About',
    settings: 'Settings',
  },
  navbar: {
    toggleMenu: 'Toggle menu',
    search: 'Search tasks',
    searchArchive: 'Search the archive',
    searchCalendar: 'Search the calendar',
    lite: 'Switch to Lite',
    focusRemaining: 'Focus time left',
  },
  fullscreen: { hint: 'Press F11 to leave full screen' },
  notFound: {
    title: 'Not found',
    message: 'There is nothing here yet.',
    back: 'Back to tasks',
  },
  reminder: {
    title: 'Time is up',
    message: 'Your focus session has ended.',
  },
}
