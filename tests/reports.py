"""The texts the program prints, each written once, built from the
independent model in oracle.py at the frozen time: the expected side of the
whole-binary tests."""
import oracle
from harness import FROZEN_EPOCH as T

AMOUNT = " Amount INR: \u20b9"  # the rupee sign, in UTF-8
AUTHORITY = oracle.AUTHORITY.decode()
ESCROW = "ACC_TREASURY_ESCROW"  # multisig-propose's default destination


def sign_report(document):
    digest, signature, seal_id = oracle.seal(document, T)
    return ("[DIGITAL NOTARY] Document Signed Successfully!\n"
            f" Document SHA-256: {digest}\n"
            " Signer Identity: Kestrilon Chief Digital Notary Officer\n"
            f" Notary Seal ID: {seal_id}\n"
            f" Signature Hex: {signature}\n"
            " Legal Validity: Section 65B / 63 BSA Certified\n")


def timestamp_report(payload, serial=100001):
    return ("[RFC 3161 TSA] Cryptographic Timestamp Token Issued!\n"
            f" Serial Number: {serial}\n Timestamp Epoch: {T}\n Authority: {AUTHORITY}\n"
            f" Token Signature: {oracle.token_signature(payload, serial, T)}\n")


def bundle_report(payload):
    """The bundle of a run that issued no token before it."""
    return ("[BSA SECTION 63 BUNDLE] Court-Admissible Electronic Evidence:\n"
            f" Notary Seal ID: {oracle.seal(payload, T)[2]}\n"
            " TSA Serial: 100001\n"
            " Compliance: BSA 2023 Section 63 [VERIFIED]\n")


def proposal_report(id, title, amount, dest=ESCROW):
    return ("[MULTI-SIG GOVERNANCE] Proposal Created:\n"
            f" ID: {id}\n Title: {title}\n{AMOUNT}{amount}\n Destination: {dest}\n"
            " Threshold: 3/5 Approvals Required\n")


def approval_report(officer, executed):
    return (f"[MULTI-SIG GOVERNANCE] Approved by {officer}\n"
            + (" Quorum Reached! Proposal EXECUTED on-chain / ledger.\n" if executed
               else " Proposal pending additional signatures.\n"))


def unauthorized_signer(officer):
    """The error of an approval by a name not in the registry, which lists the names that may approve."""
    return (f"Unauthorized signer: {officer} not in director registry; "
            "the directors are Director_A, Director_B, Director_C, Director_D and Director_E")


def proposal_status(id, title, amount, officers, dest=ESCROW):
    """multisig-status of a proposal that `officers` approved, in that order, at the frozen time."""
    lines = [f" Approved by {officer} at {T}\n" for officer in officers]
    state = " Status: EXECUTED\n" if len(officers) >= 3 else f" Status: Pending, {len(officers)} of 3 approvals\n"
    return ("[MULTI-SIG GOVERNANCE] Proposal Status:\n"
            f" ID: {id}\n Title: {title}\n{AMOUNT}{amount}\n Destination: {dest}\n"
            " Threshold: 3/5 Approvals Required\n" + "".join(lines) + state)


def audit_report(sequence, account, amount, digest):
    return ("[RBI DPDP AUDIT] Entry Appended to Immutable Merkle Chronicle:\n"
            f" Sequence: {sequence}\n Account: {account}\n{AMOUNT}{amount}\n Current Hash: {digest}\n")


def status_report(root=oracle.GENESIS):
    """The status banner of the development key, with the ledger's root (an empty ledger's by default)."""
    return ("=" * 66 + "\n"
            "   KESTRILON TESSALINE DIGITAL NOTARY & TSA EVIDENCE SPINE        \n"
            + "=" * 66 + "\n"
            " Architecture: 100% On-Device Pure Native Core (Zero Cloud Bills) \n"
            f" Notary Public Key: {oracle.notary_public_hex()}\n"
            " RFC 3161 TSA Status: Active (Hardware GPS/PPS Microsecond Sync)  \n"
            f" Merkle Audit Root: {root}\n"
            " Monopolies Slain: DocuSign, Adobe Sign, DigiCert TSA, Gnosis Safe\n"
            " Active Sub-Engines: 13 Operational Engines                       \n"
            + "-" * 66 + "\n")


def demo_report():
    contract = b"STRATEGIC_CROSS_BORDER_PATENT_LICENSING_AGREEMENT_2026"
    digest, signature, _ = oracle.seal(contract, T)
    kyc = oracle.audit_hash(1, b"KycVerified", b"ACC_HDFC_8819", 0, T, oracle.GENESIS)
    transfer = oracle.audit_hash(2, b"RtgsTransfer", b"ACC_HDFC_8819", 25000000, T, kyc)
    return ("=" * 66 + "\n"
            "   TESSALINE DIGITAL NOTARY & TSA EVIDENCE SPINE \u2014 LIVE DEMO      \n"
            + "=" * 66 + "\n"
            "\n[1/6] Testing Digital Notary Signing & Verification (DocuSign Slayer)...\n"
            "  Signed by: 'Kestrilon Chief Digital Notary Officer'\n"
            f"  Document SHA-256: {digest[:16]}...\n"
            f"  Signature: {signature[:20]}...\n"
            "  Signature Verification: 100% Cryptographically Valid [PASS]\n"
            "\n[2/6] Testing RFC 3161 Timestamp Authority (DigiCert TSA Slayer)...\n"
            "  Token Serial: 100001\n"
            "  Authority: Kestrilon Tessaline Legal TSA Node\n"
            "  TSA Token Verification: 100% Tamper-Proof [PASS]\n"
            "\n[3/6] Testing Courtroom BSA Section 63 Evidence Certificate...\n"
            "  Bundle Status: Section 63 Indian Evidence / BSA Certified [PASS]\n"
            "\n[4/6] Testing M-of-N Multi-Sig Governance (Gnosis Safe Slayer)...\n"
            "  Quorum (3-of-5) Achieved! Transaction Executed without Cloud Gas Fees [PASS]\n"
            "\n[5/6] Testing RBI DPDP Act 2023 Merkle Audit Streamer (Oracle Blockchain Slayer)...\n"
            f"  Appended KYC Event #1 (Hash: {kyc[:16]}...)\n"
            f"  Appended Transfer Event #2 (Hash: {transfer[:16]}...)\n"
            "  Total Audit Entries: 2\n"
            "  Audit Chain Compliance Intact: true [PASS]\n"
            "\n[6/6] Testing Anti-Tamper Document Alteration Detection...\n"
            "  Tampered Payload Rejected: Signature mismatch detected! [PASS]\n"
            "\n" + "-" * 66 + "\n"
            " \u2705 ALL 13 NOTARY ENGINES OPERATIONAL & 100% CERTIFIED IN-MEMORY!\n"
            + "-" * 66 + "\n")


def verification_failed(reason):
    return f"Verification: FAILED\n{reason}\n"


def chain_intact(entries, root):
    return f"Audit chain intact: {entries} entries, root {root}\n"


def chain_broken(entry, fault):
    return f"Audit chain BROKEN at entry {entry}: {fault}\n"


def key_warning(what, *variables):
    """The warning that a record (or check) used a development key, naming the
    label variables left at their defaults; bytes, as standard error is read."""
    return (f"warning: this {what} used the built-in development key, which anyone can reproduce; "
            f"set {' and '.join(variables)} for real evidence\n").encode()
