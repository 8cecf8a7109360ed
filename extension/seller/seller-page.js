// The seller centre's page world has one namespace, window.KeloSeller: the
// listing script (the entry seller-upload.js) puts the calls of every page-world
// module on it, so the page's console and the tests reach each by name. The
// listing run and the page's listing env call a few of them through it
// (listOneProduct, listingShop and the category checks), so a test may put a
// stand-in in their place.
export const KS = {};
